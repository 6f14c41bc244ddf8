import { onDemand } from "../shared/index.js";

// The page runs against the backend exactly when the shell injected its bridge; without
// it (a browser opening the page from the LAN server) it runs on the sample data.
export const hasBridge = () => globalThis.__VELMARIN_BRIDGE__ != null;

// The shell's page interface, fetched on first use.
export const loadShell = onDemand(() => import("../webview/index.js"));
