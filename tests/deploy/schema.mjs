// Validates Kubernetes objects against the API schemas that the
// kubernetes-models package bundles, and refuses unknown fields, which those
// schemas let through: the package's validators check types, formats and
// required fields; the walk below follows its type declarations (the same
// schemas, as TypeScript) through every object and names each field they do
// not declare. The API server drops or refuses such fields, so a misspelt
// one would otherwise vanish without a word.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));

// The module of kubernetes-models that declares an apiVersion and kind.
function modelModule(apiVersion, kind) {
  if (typeof apiVersion !== 'string' || typeof kind !== 'string' || !/^([a-z][a-z0-9.-]*\/)?v[0-9]+[a-z0-9]*$/.test(apiVersion) ||
      !/^[A-Z][A-Za-z0-9]*$/.test(kind))
    return null;
  const module = `kubernetes-models/${apiVersion}/${kind}`;
  return fs.existsSync(path.join(here, 'node_modules', module + '.d.ts')) ? module : null;
}

// The objects of YAML files: [{source, object}], source naming the file and
// the object's place in it.
export function readObjects(files) {
  const out = [];
  for (const file of files) {
    const docs = YAML.parseAllDocuments(fs.readFileSync(file, 'utf8'));
    docs.forEach((doc, i) => {
      if (doc.errors.length) throw new Error(`${file}: document ${i + 1}: ${doc.errors[0].message}`);
      const object = doc.toJS();
      if (object !== null) out.push({ source: file, object });
    });
  }
  return out;
}

export function describe(object) {
  const name = object?.metadata?.name ?? '(no name)';
  return `${object?.kind ?? '(no kind)'}/${name}`;
}

// The declared type of each object's apiVersion and kind, through one
// TypeScript program over the package's declarations.
function declaredTypes(modules) {
  const file = path.join(here, '__objects.ts');
  const source = modules.map((m, i) => `declare const t${i}: import(${JSON.stringify(m.module)}).I${m.kind};`).join('\n');
  const options = {
    noEmit: true,
    strict: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2020,
    module: ts.ModuleKind.CommonJS,
    moduleResolution: ts.ModuleResolutionKind.Node10,
    types: [],
  };
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile;
  host.getSourceFile = (name, version, ...rest) =>
    path.resolve(name) === file ? ts.createSourceFile(name, source, version) : getSourceFile(name, version, ...rest);
  const fileExists = host.fileExists;
  host.fileExists = (name) => path.resolve(name) === file || fileExists(name);
  const program = ts.createProgram([file], options, host);
  const problems = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  if (problems.length) throw new Error(`reading the schemas' declarations: ${problems.join('; ')}`);
  const checker = program.getTypeChecker();
  const statements = program.getSourceFile(file).statements;
  return {
    checker,
    types: statements.map((s) => checker.getTypeAtLocation(s.declarationList.declarations[0].name)),
  };
}

function unknownFields(checker, value, type, at, found) {
  if (value === null || typeof value !== 'object') return;
  type = checker.getNonNullableType(type);
  if (type.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return;
  // Of a union (such as IntOrString), the member an object can be.
  if (type.isUnion()) {
    const objects = type.types.filter((t) => t.flags & ts.TypeFlags.Object);
    if (objects.length !== 1) return;
    type = objects[0];
  }
  if (Array.isArray(value)) {
    const element = checker.getIndexTypeOfType(type, ts.IndexKind.Number);
    if (element) value.forEach((v, i) => unknownFields(checker, v, element, `${at}[${i}]`, found));
    return;
  }
  const index = checker.getIndexTypeOfType(type, ts.IndexKind.String);
  for (const [key, v] of Object.entries(value)) {
    const field = at ? `${at}.${key}` : key;
    const property = checker.getPropertyOfType(type, key);
    if (property) {
      const declaration = property.valueDeclaration ?? property.declarations?.[0];
      unknownFields(checker, v, checker.getTypeOfSymbolAtLocation(property, declaration), field, found);
    } else if (index) {
      unknownFields(checker, v, index, field, found);
    } else {
      found.push(`${field}: unknown field`);
    }
  }
}

// Every problem of the objects, as "SOURCE: Kind/name: what", in their order;
// none when all are valid.
export async function validateObjects(entries) {
  const problems = [];
  const known = [];
  for (const entry of entries) {
    const { apiVersion, kind } = entry.object ?? {};
    const module = modelModule(apiVersion, kind);
    if (!module) {
      problems.push(`${entry.source}: ${describe(entry.object)}: no schema for apiVersion ${apiVersion} kind ${kind}`);
      continue;
    }
    known.push({ entry, module, kind });
  }
  if (!known.length) return problems;

  const { checker, types } = declaredTypes(known);
  for (const [i, { entry, module, kind }] of known.entries()) {
    const where = `${entry.source}: ${describe(entry.object)}`;
    const Model = (await import(module))[kind];
    try {
      new Model(entry.object).validate();
    } catch (e) {
      for (const line of String(e.message).split(', ')) problems.push(`${where}: ${line.replace(/^data\/?/, '/')}`);
    }
    const found = [];
    unknownFields(checker, entry.object, types[i], '', found);
    for (const f of found) problems.push(`${where}: ${f}`);
  }
  return problems;
}
