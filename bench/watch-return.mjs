// How long the client's watch, with its default pauses, takes to follow the
// event stream again once the service is back after an outage. Prints the
// time from the service's return (its first answer to /health) to the watch's
// next streamed status, for each run, and their median.
//
//   node bench/watch-return.mjs [outage seconds, default 35] [runs, default 1]
//
// VELTRIX_BUILD_DIR names the build whose service runs (build/release unless
// given); CLIENT_MODULE another copy of the client to measure, an older one say.
// Binds the service's port: run it in a network namespace of its own.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { startService, stop, waitFor } from "../tests/browser/harness.mjs";

const outageMs = Number(process.argv[2] ?? 35) * 1000;
const runs = Number(process.argv[3] ?? 1);
const modulePath = process.env.CLIENT_MODULE
  ? pathToFileURL(path.resolve(process.env.CLIENT_MODULE)).href
  : new URL("../clients/js/veltrix-service-client.mjs", import.meta.url).href;
const { createClient } = await import(modulePath);

const siteUrl = "http://127.0.0.1:8787";
const returns = [];
let service = await startService(siteUrl);
for (let run = 0; run < runs; ++run) {
  let statuses = 0;
  const watch = createClient().watchAuthStatus(() => ++statuses, { onError: () => {} });
  await waitFor(() => Promise.resolve(watch.isStreaming()), "the stream");
  await stop(service);
  await new Promise((resolve) => setTimeout(resolve, outageMs));
  const before = statuses;
  service = await startService(siteUrl);
  const back = performance.now();
  await waitFor(() => Promise.resolve(watch.isStreaming() && statuses > before), "the stream again", 120000);
  returns.push(performance.now() - back);
  watch.stop();
  console.log(`run ${run + 1}: the watch streams again ${Math.round(returns.at(-1))} ms after the service is back`);
}
await stop(service);
returns.sort((a, b) => a - b);
console.log(
  `median of ${runs} after a ${outageMs / 1000} s outage: ${Math.round(returns[Math.floor(runs / 2)])} ms`,
);
