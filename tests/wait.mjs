// Polling helpers shared by the JS tests and the benchmarks.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check (which may be async) until it returns something truthy and returns that value.
// A check that throws counts as "not yet"; the last error is named if the time runs out.
export async function waitFor(check, what, { timeout = 15000, every = 50 } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > until) {
      const detail = last instanceof Error ? ` (last: ${last.message})` : '';
      throw new Error(`timed out waiting for ${what}${detail}`);
    }
    await sleep(every);
  }
}
