// How many threads a shared pool runs: for a caller that must see each of them pass a
// barrier (a test's teardown, before the context its tasks complete into goes), or that
// shares them out among peers.
#pragma once

namespace vm {

unsigned device_pool_threads();
unsigned blocking_pool_threads();
unsigned probe_pool_threads();

}  // namespace vm
