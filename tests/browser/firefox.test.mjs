// The demo page's whole sign-in in a second browser engine: Firefox ESR,
// driven over WebDriver BiDi.
import { after, before, test } from "node:test";
import { launchFirefox, signInThroughDemoPage, startService, startWebsite, stop } from "./harness.mjs";

let browser;
before(async () => (browser = await launchFirefox()));
after(async () => browser?.close());

test("the demo page signs the machine in through the website and out again in Firefox", async () => {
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
