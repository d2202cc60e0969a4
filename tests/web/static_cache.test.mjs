// The editor's first screen as the browser receives it: the built scripts and styles arrive
// compressed, and a second visit takes them from the browser's cache (only the page itself is
// checked with the studio, which answers 304). The byte counts are printed for the record.
import { test } from "node:test";
import assert from "node:assert/strict";
import { use_studio } from "./studio.mjs";

const ctx = use_studio();

// Loads `url` in a new page of `context` and records every response of the studio's own:
// status, bytes on the wire (headers included), bytes of the body after decoding, whether it came
// from the cache, its Content-Encoding and Cache-Control.
async function visit(context, url) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const requests = new Map();
  const entry = (id) => {
    if (!requests.has(id)) requests.set(id, { wire: 0, body: 0, cached: false });
    return requests.get(id);
  };
  cdp.on("Network.requestWillBeSent", (e) => (entry(e.requestId).url = e.request.url));
  cdp.on("Network.requestServedFromCache", (e) => (entry(e.requestId).cached = true));
  cdp.on("Network.responseReceived", (e) => {
    const r = entry(e.requestId);
    r.status = e.response.status;
    r.cached ||= e.response.fromDiskCache || e.response.fromPrefetchCache;
    const headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    r.encoding = headers["content-encoding"] ?? "";
    r.cache_control = headers["cache-control"] ?? "";
  });
  // The status as it came over the wire: a revalidated page is reported as its cached 200 above.
  cdp.on("Network.responseReceivedExtraInfo", (e) => (entry(e.requestId).wire_status = e.statusCode));
  cdp.on("Network.dataReceived", (e) => (entry(e.requestId).body += e.dataLength));
  cdp.on("Network.loadingFinished", (e) => (entry(e.requestId).wire = e.encodedDataLength));
  await page.goto(url, { waitUntil: "networkidle" });
  await page.close();
  const own = [...requests.values()].filter((r) => r.url?.startsWith(ctx.studio.url));
  return {
    page: own.find((r) => new URL(r.url).pathname === new URL(url).pathname),
    assets: own.filter((r) => new URL(r.url).pathname.startsWith("/assets/")),
  };
}

const sum = (list, key) => list.reduce((n, r) => n + r[key], 0);

test("the first screen arrives compressed and a second visit comes from the cache", async () => {
  const context = await ctx.browser.newContext();
  const first = await visit(context, `${ctx.studio.url}/app`);
  assert.equal(first.page.status, 200);
  assert.ok(first.assets.length >= 2, "the page loads its scripts and styles");
  for (const r of first.assets) {
    assert.equal(r.status, 200, r.url);
    assert.equal(r.cache_control, "public, max-age=31536000, immutable", r.url);
    // Every built file worth compressing has a stored copy; Chromium accepts Brotli.
    if (r.body >= 1024) assert.equal(r.encoding, "br", r.url);
  }
  const wire = first.page.wire + sum(first.assets, "wire");
  const body = first.page.body + sum(first.assets, "body");
  console.log(`first screen (/app): ${body} bytes of content, ${wire} bytes on the wire (${((100 * wire) / body).toFixed(1)}%)`);
  assert.ok(wire < body / 2, `compressed: ${wire} of ${body} bytes`);

  const second = await visit(context, `${ctx.studio.url}/app`);
  // The page is checked with the studio and unchanged; the hashed files are not asked for at all.
  assert.equal(second.page.wire_status, 304);
  assert.equal(second.page.body, first.page.body);
  for (const r of second.assets) assert.ok(r.cached, `${r.url} came from the cache`);
  assert.equal(second.assets.length, first.assets.length);
  const second_wire = second.page.wire + sum(second.assets, "wire");
  console.log(`second visit: ${second_wire} bytes on the wire (the page's 304), ${second.assets.length} files from the cache`);
  assert.equal(sum(second.assets, "wire"), 0);
  await context.close();
});
