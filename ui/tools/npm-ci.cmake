# Runs `npm ci` in UI_DIR when node_modules is missing or older than the manifests.
# npm rewrites node_modules/.package-lock.json on every install, which makes it the stamp.
set(stamp "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${stamp}"
   OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${stamp}"
   OR "${UI_DIR}/package.json" IS_NEWER_THAN "${stamp}")
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI_DIR} failed: ${rc}")
  endif()
  file(TOUCH "${stamp}")
endif()
