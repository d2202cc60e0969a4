// The install script's check that every package of the editor's lock file runs on the Node.js it
// found: the version ranges of "engines" fields, as npm reads them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { satisfies } from "../../scripts/node-engines.mjs";
import { repo } from "./studio.mjs";

test("engine ranges accept and refuse versions as npm does", () => {
  const cases = [
    ["18.20.4", ">=18", true],
    ["18.20.4", ">=18.0.0 <19", true],
    ["18.20.4", ">= 18.0.0 < 19", true],
    ["18.20.4", "^18.0.0 || ^20.0.0 || >=22.0.0", true],
    ["21.7.0", "^18.0.0 || ^20.0.0 || >=22.0.0", false],
    ["18.20.4", "^20.19.0 || >=22.12.0", false],
    ["20.19.0", "^20.19.0 || >=22.12.0", true],
    ["18.20.4", ">=20", false],
    ["18.20.4", ">18.20.4", false],
    ["18.20.5", ">18.20.4", true],
    ["18.20.4", ">18.20", false],  // above every 18.20.x
    ["18.21.0", ">18.20", true],
    ["18.20.4", "<=18.20", true],
    ["18.20.4", "^14.18.0 || >=16.0.0", true],
    ["0.9.0", "^0.10.0", false],
    ["0.10.3", "^0.10.0", true],
    ["0.11.0", "^0.10.0", false],
    ["18.20.4", "18.x", true],
    ["19.0.0", "18.x", false],
    ["18.20.4", "~18.19", false],
    ["18.19.9", "~18.19", true],
    ["18.20.4", "16 - 18", true],
    ["19.1.0", "16 - 18", false],
    ["18.20.4", "*", true],
    ["18.20.4", "", true],
  ];
  for (const [version, range, expected] of cases) assert.equal(satisfies(version, range), expected, `${version} in "${range}"`);
});

test("the editor's toolchain runs on Debian 12's Node.js 18.20", () => {
  const lock = JSON.parse(readFileSync(join(repo, "web/package-lock.json"), "utf8"));
  const refused = Object.entries(lock.packages)
    .filter(([path, entry]) => path && entry.engines?.node && !entry.os && !entry.cpu)
    .filter(([, entry]) => !satisfies("18.20.4", entry.engines.node))
    .map(([path, entry]) => `${path} ${entry.engines.node}`);
  assert.deepEqual(refused, []);
});
