// Checks that every package of an npm lock file accepts a Node.js version in its "engines" field,
// and names each one that does not:
//   node scripts/node-engines.mjs web/package-lock.json 18.20.4
// Runs on any Node.js from 14 on and needs no package of its own: the ranges packages use are
// comparisons, caret and tilde ranges, x-ranges and hyphen ranges, joined by "||".
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

function parse(version) {
  const parts = version.replace(/^[v=\s]+/, "").split(/[.+-]/);
  const numbers = [];
  for (const part of parts.slice(0, 3)) {
    if (part === "" || part === "x" || part === "X" || part === "*") break;
    if (!/^\d+$/.test(part)) break;
    numbers.push(Number(part));
  }
  return numbers;  // 0 to 3 numbers; fewer means the rest are wildcards
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

// The first version above everything a partial version `p` (1 or 2 numbers) names.
function after(p) {
  return p.length === 1 ? [p[0] + 1, 0, 0] : [p[0], p[1] + 1, 0];
}

function satisfies_comparator(v, text) {
  const m = /^(<=|>=|<|>|=|\^|~)?\s*(.*)$/.exec(text);
  const op = m[1] ?? "";
  const p = parse(m[2]);
  if (p.length === 0) return op === "" || op === ">=" || op === "<=" || op === "=";
  const full = [p[0], p[1] ?? 0, p[2] ?? 0];
  const upper = p.length === 3 ? null : after(p);
  switch (op) {
    case ">=":
      return compare(v, full) >= 0;
    case ">":
      return upper ? compare(v, upper) >= 0 : compare(v, full) > 0;
    case "<":
      return compare(v, full) < 0;
    case "<=":
      return upper ? compare(v, upper) < 0 : compare(v, full) <= 0;
    case "^": {
      const top = full[0] > 0 || p.length === 1 ? [full[0] + 1, 0, 0]
        : full[1] > 0 || p.length === 2 ? [0, full[1] + 1, 0] : [0, 0, full[2] + 1];
      return compare(v, full) >= 0 && compare(v, top) < 0;
    }
    case "~":
      return compare(v, full) >= 0 && compare(v, p.length === 1 ? [full[0] + 1, 0, 0] : [full[0], full[1] + 1, 0]) < 0;
    default:
      return upper ? compare(v, full) >= 0 && compare(v, upper) < 0 : compare(v, full) === 0;
  }
}

export function satisfies(version, range) {
  const v = parse(version);
  return range.split("||").some((alternative) => {
    const text = alternative.trim().replace(/(<=|>=|<|>|=|\^|~)\s+/g, "$1");
    if (text === "" || text === "*") return true;
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) return satisfies_comparator(v, `>=${hyphen[1]}`) && satisfies_comparator(v, `<=${hyphen[2]}`);
    return text.split(/\s+/).every((comparator) => satisfies_comparator(v, comparator));
  });
}

// Run as a program (imported, it only lends `satisfies`).
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [lock_path, version] = process.argv.slice(2);
  const lock = JSON.parse(readFileSync(lock_path, "utf8"));
  const refused = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node;
    // Packages for other systems (esbuild's per-platform binaries, fsevents) are never installed.
    if (!range || !path || entry.os || entry.cpu) continue;
    if (!satisfies(version, range)) refused.push(`${path.replace(/^.*node_modules\//, "")} ${entry.version} (needs Node.js ${range})`);
  }
  if (refused.length > 0) {
    console.error(`These packages of ${lock_path} do not run on Node.js ${version}:\n  ${refused.join("\n  ")}`);
    process.exit(1);
  }
}
