// Wraps a dynamic import so that the module is fetched once, on the first call. A failed
// load rejects that call and is forgotten, so a later call tries again instead of
// replaying a stale error. (The build turns each dynamic import into a loader that first
// adds preload links for the module's dependencies.)
export function onDemand(load) {
  let pending = null;
  return () => {
    if (!pending) {
      pending = Promise.resolve()
        .then(load)
        .catch((err) => {
          pending = null;
          throw err;
        });
    }
    return pending;
  };
}
