import { test } from "node:test";
import assert from "node:assert/strict";
import { onDemand } from "../src/shared/on-demand.js";

test("loads once and shares the result", async () => {
  let calls = 0;
  const load = onDemand(async () => ({ n: ++calls }));
  const [a, b] = await Promise.all([load(), load()]);
  assert.equal(a, b);
  assert.equal((await load()).n, 1);
  assert.equal(calls, 1);
});

test("a failed load surfaces and is retried on the next call", async () => {
  let calls = 0;
  const load = onDemand(async () => {
    calls += 1;
    if (calls === 1) throw new Error("chunk fetch failed");
    return "module";
  });
  await assert.rejects(load(), /chunk fetch failed/);
  assert.equal(await load(), "module");
  assert.equal(calls, 2);
});

test("a loader that throws synchronously still rejects", async () => {
  const load = onDemand(() => {
    throw new Error("boom");
  });
  await assert.rejects(load(), /boom/);
});
