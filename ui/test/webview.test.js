import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { invoke, listen, convertFileSrc, open, getCurrentWebview, isShell } from "../src/webview/index.js";

// A stand-in for the bridge object that the window shell injects into its page.
function fakeBridge() {
  const calls = [];
  const handlers = new Map();
  return {
    calls,
    handlers,
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === "plugin:dialog|open") return Promise.resolve(this.dialogAnswer);
      if (cmd === "fails") return Promise.reject({ kind: "busy" });
      return Promise.resolve({ ok: cmd });
    },
    listen(event, cb) {
      handlers.set(event, cb);
      return Promise.resolve(() => handlers.delete(event));
    },
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
}

beforeEach(() => {
  delete globalThis.__VELMARIN_BRIDGE__;
});

test("without the bridge every call fails plainly", async () => {
  assert.equal(isShell(), false);
  await assert.rejects(invoke("app_version"), /page bridge is not available/);
  await assert.rejects(listen("library:refresh", () => {}), /page bridge is not available/);
  assert.throws(() => convertFileSrc("/a.jpg"), /page bridge is not available/);
});

test("invoke passes the command and arguments, and rejections unchanged", async () => {
  const b = (globalThis.__VELMARIN_BRIDGE__ = fakeBridge());
  assert.equal(isShell(), true);
  assert.deepEqual(await invoke("list_places"), { ok: "list_places" });
  assert.deepEqual(await invoke("remove_place", { id: 3 }), { ok: "remove_place" });
  assert.deepEqual(b.calls, [["list_places", {}], ["remove_place", { id: 3 }]]);
  await assert.rejects(invoke("fails"), (err) => err.kind === "busy");
});

test("listen resolves with a working unlisten", async () => {
  const b = (globalThis.__VELMARIN_BRIDGE__ = fakeBridge());
  const seen = [];
  const unlisten = await listen("library:scan-progress", (e) => seen.push(e.payload));
  b.handlers.get("library:scan-progress")({ payload: { path: "/m", found: 2 } });
  assert.deepEqual(seen, [{ path: "/m", found: 2 }]);
  unlisten();
  assert.equal(b.handlers.has("library:scan-progress"), false);

  b.listen = () => Promise.resolve(undefined);
  await assert.rejects(listen("x", () => {}), /no unlisten function/);
});

test("open sends the dialog options and maps a cancel to null", async () => {
  const b = (globalThis.__VELMARIN_BRIDGE__ = fakeBridge());
  b.dialogAnswer = "/home/ann/Films";
  assert.equal(await open({ directory: true, multiple: false, title: "Choose a folder with your videos" }), "/home/ann/Films");
  assert.deepEqual(b.calls.at(-1), ["plugin:dialog|open", { options: { directory: true, multiple: false, title: "Choose a folder with your videos" } }]);
  b.dialogAnswer = undefined;
  assert.equal(await open(), null);
  assert.deepEqual(b.calls.at(-1), ["plugin:dialog|open", { options: { directory: false, multiple: false } }]);
});

test("drag-and-drop events are checked before they reach the handler", async () => {
  const b = (globalThis.__VELMARIN_BRIDGE__ = fakeBridge());
  const seen = [];
  await getCurrentWebview().onDragDropEvent((e) => seen.push(e));
  const fire = b.handlers.get("webview:drag-drop");
  fire({ payload: { type: "enter", paths: ["/a", 3, "/b"], position: { x: 1, y: 2 } } });
  fire({ payload: { type: "drop", paths: "not a list" } });
  fire({ payload: { type: "explode", paths: ["/a"] } });
  fire({});
  assert.deepEqual(seen, [
    { type: "enter", paths: ["/a", "/b"], position: { x: 1, y: 2 } },
    { type: "drop", paths: [], position: null },
  ]);
});

test("convertFileSrc is the shell's mapping", () => {
  globalThis.__VELMARIN_BRIDGE__ = fakeBridge();
  assert.equal(convertFileSrc("/data/cover/1.jpg"), "asset://localhost/%2Fdata%2Fcover%2F1.jpg");
});
