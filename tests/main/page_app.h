// The app started in this test process (the real setup hook and main window), and scripts
// run in its main window's page: shared by the window tests that drive the page.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace vm::test {

// Started once per process; null (with a test failure recorded) when the start failed.
shell::Shell* started_app();

// Runs `body` as an async function in the main window's page; its JSON answer, or the error.
Result<std::string> page_js(shell::Shell& app, const std::string& body);

// Runs `body` until it answers `want` (as JSON text) or `limit` passes; the last answer.
std::string wait_page_js(shell::Shell& app, const std::string& body, const std::string& want,
                         std::chrono::seconds limit);

}  // namespace vm::test
