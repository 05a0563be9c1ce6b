// Checks the rendered objects of deploy/: every object against the API
// schemas with unknown fields refused, then each deployment's cross-check
// table against the built brask.
//
//   node tests/deploy/check.mjs --brask BIN --secrets SECRETS.yaml DEPLOYMENT.yaml...
//
// Exits 1 when any object is invalid or any row of a table fails.
import { parseArgs } from 'node:util';
import { crossCheck, formatTable } from './crosscheck.mjs';
import { readObjects, validateObjects } from './schema.mjs';

const { values, positionals } = parseArgs({
  options: { brask: { type: 'string' }, secrets: { type: 'string' } },
  allowPositionals: true,
});
if (!values.brask || !values.secrets || !positionals.length) {
  console.error('usage: node tests/deploy/check.mjs --brask BIN --secrets SECRETS.yaml DEPLOYMENT.yaml...');
  process.exit(2);
}

let failed = false;
const secrets = readObjects([values.secrets]);
const sets = positionals.map((file) => ({ file, entries: readObjects([file]) }));
const all = [...secrets, ...sets.flatMap((s) => s.entries)];
const problems = await validateObjects(all);
if (problems.length) {
  failed = true;
  console.error(`schema: ${problems.length} problem(s):\n${problems.map((p) => '  ' + p).join('\n')}`);
} else {
  console.log(`schema: ${all.length} objects in ${sets.length + 1} files match the API schemas, no unknown fields`);
}

for (const { file, entries } of sets) {
  const rows = crossCheck(
    entries.map((e) => e.object),
    secrets.map((e) => e.object),
    values.brask,
  );
  const bad = rows.filter((r) => r.result === 'FAIL').length;
  console.log(`\ncross-check of ${file} against ${values.brask} and ${values.secrets}:\n${formatTable(rows)}`);
  console.log(bad ? `${file}: ${bad} of ${rows.length} checks FAILED` : `${file}: ${rows.length} checks passed`);
  if (bad) failed = true;
}
process.exit(failed ? 1 : 0);
