// The demo page's whole sign-in in a second browser engine: Firefox ESR,
// driven over WebDriver BiDi.
import { after, before, test } from "node:test";
import { launchFirefox, signInThroughDemoPage, startService, startWebsite, stop } from "./harness.mjs";

// A browser test takes seconds, its browser's start on a loaded machine up
// to minutes; one that hangs fails after this long instead of holding the run.
const timeout = 180_000;

let browser;
before(async () => (browser = await launchFirefox()), { timeout });
after(async () => browser?.close(), { timeout });

test("the demo page signs the machine in through the website and out again in Firefox", { timeout }, async () => {
  const site = await startWebsite();
  const service = await startService(site.url);
  const page = await browser.newPage();
  try {
    await signInThroughDemoPage(page, site.url, "firefox");
  } finally {
    await page.close();
    await stop(service, site);
  }
});
