// What a `{{ }}` template can name at one place of a document, for completing references as they
// are typed and for marking names that nothing provides. Pure functions, checked without a browser.
export type Reference = { label: string; detail: string };
// What is in reach at one field: the references offered, and the top-level names that exist.
// An open scope also takes names not known in advance (an app state reads its event's payload),
// so none of its names is marked unknown.
export type Scope = { refs: Reference[]; names: Set<string>; open?: boolean };

// Names every expression has: the evaluator's functions and constants, its three modules, and the
// words of the expression syntax.
const BUILT_IN = new Set([
  "abs", "min", "max", "sum", "round", "len", "pow", "all", "any", "int", "float", "bool", "str", "list", "tuple", "set", "dict",
  "enumerate", "next", "zip", "sorted", "reversed", "range", "format", "isinstance", "slice", "ceil", "floor", "sqrt", "pi", "e",
  "json", "time", "random", "True", "False", "None", "and", "or", "not", "in", "is", "if", "else", "for", "lambda",
]);

const TEMPLATE = /\{\{([\s\S]*?)\}\}/g;
const QUOTED = /'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"/g;
const NAME = /(?<![\w.'"])([A-Za-z_]\w*)\b(?!\s*=[^=])/g;
// Names bound inside an expression: comprehension variables and lambda parameters.
const BOUND = /\b(?:for\s+([\w\s,]+?)\s+in\b|lambda\s+([\w\s,]*):)/g;

// Where the names of a text's templates that are neither in `scope` nor built in stand.
export function unknown_spans(text: string, scope: Scope): { from: number; to: number; name: string }[] {
  const out: { from: number; to: number; name: string }[] = [];
  if (scope.open) return out;
  for (const m of text.matchAll(TEMPLATE)) {
    // Quoted text is blanked out in place, so positions stay those of the text.
    const body = m[1].replace(QUOTED, (q) => " ".repeat(q.length));
    // A whole object literal is read as JSON before any name is looked up.
    if (/^\s*\{[\s\S]*\}\s*$/.test(body)) continue;
    const bound = new Set<string>();
    for (const b of body.matchAll(BOUND)) for (const n of (b[1] ?? b[2] ?? "").split(/[\s,]+/)) if (n) bound.add(n);
    const start = m.index! + 2;
    for (const n of body.matchAll(NAME)) {
      const name = n[1];
      if (!scope.names.has(name) && !BUILT_IN.has(name) && !bound.has(name)) out.push({ from: start + n.index!, to: start + n.index! + name.length, name });
    }
  }
  return out;
}

// The unknown names of a text, each once, in order.
export const unknown_names = (text: string, scope: Scope) => [...new Set(unknown_spans(text, scope).map((s) => s.name))];

// When the caret stands inside an open template (after "{{" with no "}}" yet), the dotted name
// being typed there and where it starts; otherwise null.
export function open_reference(text: string, caret: number): { from: number; typed: string } | null {
  const before = text.slice(0, caret);
  const open = before.lastIndexOf("{{");
  if (open < 0 || before.indexOf("}}", open) >= 0) return null;
  const typed = /[A-Za-z_][\w.]*$|$/.exec(before.slice(open + 2))![0];
  return { from: caret - typed.length, typed };
}

// The references that continue what was typed, best first: those that start with it, then those
// that hold it.
export function matching(refs: Reference[], typed: string, limit = 50): Reference[] {
  const t = typed.toLowerCase();
  const starts = refs.filter((r) => r.label.toLowerCase().startsWith(t));
  const holds = t ? refs.filter((r) => !r.label.toLowerCase().startsWith(t) && r.label.toLowerCase().includes(t)) : [];
  return [...starts, ...holds].slice(0, limit);
}

// Inserts a chosen reference in place of what was typed, closing the template when the text
// after the caret does not already.
export function insert_reference(text: string, at: { from: number; typed: string }, label: string): { text: string; caret: number } {
  const end = at.from + at.typed.length;
  const rest = text.slice(end);
  const closed = /^\s*\}\}/.test(rest);
  const inserted = closed ? label : `${label}}}`;
  return { text: text.slice(0, at.from) + inserted + rest, caret: at.from + inserted.length };
}
