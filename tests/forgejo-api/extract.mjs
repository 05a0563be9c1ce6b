// Writes the operations of Forgejo's published API definition, as the
// @llamaduck/forgejo-ts package (generated from Forgejo's OpenAPI document)
// carries them, as the table the C++ tests check their fake Forgejo's
// requests against (tests/forgejo-api/operations.tsv):
//
//   METHOD <tab> /path/{template} <tab> query,keys <tab> body,members
//
// The body column is "-" when the operation takes no body and "*" when its
// body is not a JSON object whose members the definition names.
//
// The package ships its operations as code and types only: each operation is
// a function whose call names the HTTP method and the URL template
// (dist/index.mjs), and a type <Operation>Data names its query keys and its
// body type (dist/index.d.ts). Both are read as text.
//
//   node extract.mjs [PACKAGE_DIR] > operations.tsv
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pkg = process.argv[2] ?? join(here, 'node_modules', '@llamaduck', 'forgejo-ts');
const code = readFileSync(join(pkg, 'dist', 'index.mjs'), 'utf8');
const types = readFileSync(join(pkg, 'dist', 'index.d.ts'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');

// name -> {method, url}
const operations = new Map();
const opRe = /var (\w+) = \(options\)? => \(options\??\.client \?\? client\)\.(get|post|put|patch|delete|head)\(\{/g;
for (let m; (m = opRe.exec(code)); ) {
  const rest = code.slice(opRe.lastIndex);
  const end = rest.search(/\n\}\);/);
  const url = /\burl: "([^"]+)"/.exec(end < 0 ? rest : rest.slice(0, end));
  if (!url) throw new Error(`no url for operation ${m[1]}`);
  operations.set(m[1], { method: m[2].toUpperCase(), url: url[1] });
}
if (operations.size < 300) throw new Error(`only ${operations.size} operations found: the package's layout changed`);

// The text of the braced block that starts at `open` (the index of "{").
function block(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error('unbalanced braces');
}

// The members of an object type's body, as [name, type text] pairs.
function members(body) {
  const out = [];
  let depth = 0;
  let start = 0;
  const flush = (end) => {
    const m = /^\s*(?:readonly\s+)?['"]?([\w$.-]+)['"]?\??\s*:\s*([\s\S]*)$/.exec(body.slice(start, end));
    if (m) out.push([m[1], m[2].trim()]);
    start = end + 1;
  };
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if ('{<(['.includes(c)) depth++;
    else if ('}>)]'.includes(c) && body[i - 1] !== '=') depth--;
    else if ((c === ';' || c === '\n') && depth === 0) flush(i);
  }
  flush(body.length);
  return out;
}

function typeBlock(name) {
  const m = new RegExp(`\\ntype ${name} = \\{`).exec(types);
  return m ? block(types, m.index + m[0].length - 1) : null;
}

// The member names of a body type, "*" when it is no plain object type.
function bodyMembers(type) {
  type = type.replace(/\s+/g, ' ').trim();
  if (type === 'never') return '-';
  if (type.startsWith('{')) return members(block(type, 0)).map(([n]) => n).sort().join(',');
  if (/^\w+$/.test(type)) {
    const b = typeBlock(type);
    if (b !== null) return members(b).map(([n]) => n).sort().join(',');
  }
  return '*';
}

const lines = [];
for (const [name, op] of operations) {
  const dataName = name[0].toUpperCase() + name.slice(1) + 'Data';
  const data = typeBlock(dataName);
  if (data === null) throw new Error(`no type ${dataName}`);
  const fields = Object.fromEntries(members(data));
  const query = fields.query && fields.query.startsWith('{') ? members(block(fields.query, 0)).map(([n]) => n) : [];
  const body = fields.body ? bodyMembers(fields.body) : '-';
  lines.push([op.method, op.url, query.sort().join(','), body].join('\t'));
}
lines.sort();
process.stdout.write(
  '# Forgejo API operations: method, path, query keys, body members ("-" none, "*" any).\n' +
    '# Made by tests/forgejo-api/extract.mjs from the package in package-lock.json; do not edit.\n' +
    lines.join('\n') +
    '\n',
);
