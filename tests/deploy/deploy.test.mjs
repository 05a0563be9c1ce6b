// The checks of deploy/ themselves: the schema check refuses what the API
// server would drop or refuse, and the cross-check finds objects that
// disagree with each other or with the binary.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import YAML from 'yaml';
import { crossCheck } from './crosscheck.mjs';
import { readObjects, validateObjects } from './schema.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

describe('schema check', () => {
  test('a misspelt field and a wrong type are both refused', async () => {
    const problems = await validateObjects(readObjects([path.join(here, 'fixtures/misspelt.yaml')]));
    const where = `${path.join(here, 'fixtures/misspelt.yaml')}: StatefulSet/broken`;
    assert.deepEqual(problems.sort(), [
      `${where}: /spec/replicas must be integer`,
      `${where}: spec.template.spec.containers[0].imagePullPolcy: unknown field`,
    ]);
  });

  const pod = (container) => ({
    apiVersion: 'v1',
    kind: 'Pod',
    metadata: { name: 'p', labels: { 'example.net/any-key': 'x' }, annotations: { 'free.form/annotation': 'y' } },
    spec: { containers: [{ name: 'c', image: 'i', ...container }] },
  });
  const service = (port) => ({
    apiVersion: 'v1',
    kind: 'Service',
    metadata: { name: 's' },
    spec: { selector: { app: 's' }, ports: [port] },
  });
  const cases = [
    { name: 'free-form maps and quantities pass', object: pod({ resources: { requests: { cpu: '50m', memory: '64Mi' } } }), want: [] },
    { name: 'a port by name passes', object: service({ port: 80, targetPort: 'http' }), want: [] },
    { name: 'a port by number passes', object: service({ port: 80, targetPort: 8080 }), want: [] },
    { name: 'a field misspelt deep down', object: pod({ livenessProbe: { httpGet: { port: 80, paht: '/' } } }), want: ['spec.containers[0].livenessProbe.httpGet.paht: unknown field'] },
    { name: 'a field misspelt in a list of a list', object: service({ port: 80, protocl: 'TCP' }), want: ['spec.ports[0].protocl: unknown field'] },
    { name: 'a field at the top', object: { ...service({ port: 80 }), spce: {} }, want: ['spce: unknown field'] },
    { name: 'an object where a port goes', object: service({ port: 80, targetPort: { name: 'http' } }), wantSome: /targetPort/ },
    { name: 'a bad quantity', object: pod({ resources: { limits: { memory: 'lots' } } }), wantSome: /memory/ },
    { name: 'a missing required field', object: pod({ name: undefined }), wantSome: /name/ },
    { name: 'an unknown kind', object: { apiVersion: 'v1', kind: 'Sevice', metadata: { name: 's' } }, want: ['no schema for apiVersion v1 kind Sevice'] },
    { name: 'a wrong apiVersion', object: { ...service({ port: 80 }), apiVersion: 'apps/v1' }, want: ['no schema for apiVersion apps/v1 kind Service'] },
  ];
  test('cases', async () => {
    const entries = cases.map((c, i) => ({ source: `case${i}`, object: JSON.parse(JSON.stringify(c.object)) }));
    const problems = await validateObjects(entries);
    cases.forEach((c, i) => {
      const got = problems.filter((p) => p.startsWith(`case${i}: `)).map((p) => p.replace(/^[^:]+: [^:]+: /, ''));
      if (c.want) assert.deepEqual(got, c.want, c.name);
      else assert.ok(got.some((p) => c.wantSome.test(p)), `${c.name}: ${JSON.stringify(got)}`);
    });
  });
});

describe('cross-check', () => {
  // A binary whose help looks like brask's, with one command.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brask-crosscheck-'));
  const brask = path.join(dir, 'brask');
  fs.writeFileSync(
    brask,
    `#!/bin/sh
if [ "$*" = "serve run --help" ]; then cat <<'HELP'
Serve.

Usage:
  brask serve run [flags]

Flags:
  -h, --help                help for run
      --port int            port to serve on (default 8080)
      --token-file string   file that holds the token
      --verbose             say more

Global Flags:
      --color string   when to colour
HELP
exit 0; fi
echo "Error: unknown command \\"$1\\" for \\"brask\\"" >&2
exit 1
`,
    { mode: 0o755 },
  );

  const good = () => [
    {
      apiVersion: 'apps/v1',
      kind: 'StatefulSet',
      metadata: { name: 'srv' },
      spec: {
        serviceName: 'srv',
        selector: { matchLabels: { app: 'srv' } },
        template: {
          metadata: { labels: { app: 'srv', tier: 'x' } },
          spec: {
            containers: [
              {
                name: 'main',
                command: ['/usr/bin/brask'],
                args: ['serve', 'run', '--port=8080', '--verbose', '--color', 'never', '--token-file=/run/t/token', '--token-file=/home/$(NAME)'],
                env: [{ name: 'NAME', valueFrom: { fieldRef: { fieldPath: 'metadata.name' } } }, { name: 'KEY', valueFrom: { secretKeyRef: { name: 'keys', key: 'a' } } }],
                ports: [{ name: 'http', containerPort: 8080 }],
                readinessProbe: { httpGet: { path: '/readyz', port: 'http' } },
                livenessProbe: { httpGet: { path: '/healthz', port: 8080 } },
                volumeMounts: [{ name: 'token', mountPath: '/run/t' }],
              },
              { name: 'side', image: 'other:1' },
            ],
            volumes: [{ name: 'token', secret: { secretName: 'keys' } }],
            topologySpreadConstraints: [{ maxSkew: 1, topologyKey: 'kubernetes.io/hostname', whenUnsatisfiable: 'DoNotSchedule', labelSelector: { matchLabels: { app: 'srv' } } }],
          },
        },
      },
    },
    { apiVersion: 'v1', kind: 'Service', metadata: { name: 'srv' }, spec: { selector: { app: 'srv' }, ports: [{ port: 80, targetPort: 'http' }] } },
    {
      apiVersion: 'networking.k8s.io/v1',
      kind: 'NetworkPolicy',
      metadata: { name: 'srv' },
      spec: { podSelector: { matchLabels: { app: 'srv' } }, ingress: [{ from: [{ podSelector: { matchLabels: { tier: 'x' } } }], ports: [{ port: 8080 }] }] },
    },
    { apiVersion: 'policy/v1', kind: 'PodDisruptionBudget', metadata: { name: 'srv' }, spec: { minAvailable: 1, selector: { matchLabels: { app: 'srv' } } } },
  ];
  const secrets = [{ apiVersion: 'v1', kind: 'Secret', metadata: { name: 'keys' }, stringData: { a: '1', token: '2' } }];
  const failures = (objects) => crossCheck(objects, secrets, brask).filter((r) => r.result === 'FAIL').map((r) => `${r.check}: ${r.why}`);
  const main = (o) => o[0].spec.template.spec.containers[0];

  test('a set that agrees passes every row', () => {
    const rows = crossCheck(good(), secrets, brask);
    assert.deepEqual(failures(good()), []);
    assert.deepEqual(new Set(rows.map((r) => r.check)), new Set(['selector', 'service name', 'secret', 'command', '$(VAR)', 'probe port', 'secret file', 'mounts', 'service port', 'policy port']));
    assert.equal(rows.find((r) => r.object === 'StatefulSet/srv side').result, 'n/a');
  });

  const faults = [
    { name: 'a flag the command lacks', change: (o) => main(o).args.push('--api-token-file=/x'), want: ['command: no flag --api-token-file'] },
    { name: 'a command the binary lacks', change: (o) => (main(o).args = ['serve', 'walk']), want: ['command: `brask serve walk --help` failed: Error: unknown command "serve" for "brask"'] },
    { name: 'a stray argument', change: (o) => main(o).args.push('extra'), want: ['command: unexpected argument "extra"'] },
    { name: 'a value for a switch', change: (o) => main(o).args.push('--verbose=yes'), want: ['command: --verbose takes no value'] },
    { name: 'an expansion of no env', change: (o) => main(o).args.push('--port=$(PORT)'), want: ["$(VAR): not in the container's env: PORT"] },
    { name: 'a probe on an undeclared port', change: (o) => (main(o).livenessProbe.httpGet.port = 9090), want: ['probe port: no container port 9090'] },
    { name: 'a probe on an undeclared name', change: (o) => (main(o).readinessProbe.httpGet.port = 'metrics'), want: ['probe port: no container port metrics'] },
    { name: 'a Secret key the example lacks', change: (o) => (main(o).env[1].valueFrom.secretKeyRef.key = 'b'), want: ['secret: example Secret keys has no key b'] },
    { name: 'a Secret the examples lack', change: (o) => (o[0].spec.template.spec.volumes[0].secret.secretName = 'nokeys'), want: ['secret: no example Secret nokeys', 'secret file: no example Secret nokeys'] },
    { name: 'a mounted Secret file the example lacks', change: (o) => main(o).args.push('--token-file=/run/t/tokn'), want: ['secret file: example Secret keys has no key tokn'] },
    { name: 'a mount of no volume', change: (o) => main(o).volumeMounts.push({ name: 'cache', mountPath: '/c' }), want: ['mounts: no volume cache'] },
    { name: "a selector that misses the pods' labels", change: (o) => (o[0].spec.selector.matchLabels.app = 'srv2'), want: ["selector: does not match the pod template's labels"] },
    {
      name: 'a Service that selects nothing',
      change: (o) => (o[1].spec.selector = { app: 'other' }),
      want: ['service name: its selector does not match the pods\' labels', 'selector: selects no pods of this set', 'service port: no container port http in the selected pods'],
    },
    { name: 'a Service port the pods lack', change: (o) => (o[1].spec.ports[0].targetPort = 8081), want: ['service port: no container port 8081 in the selected pods'] },
    { name: 'a serviceName of no Service', change: (o) => (o[0].spec.serviceName = 'srv-headless'), want: ['service name: no such Service'] },
    { name: 'a policy for no pods', change: (o) => (o[2].spec.podSelector.matchLabels.app = 'x'), want: ['selector: selects no pods of this set', 'policy port: no container port 8080 in the selected pods'] },
    { name: 'a policy peer of no pods', change: (o) => (o[2].spec.ingress[0].from[0].podSelector.matchLabels.tier = 'y'), want: ['selector: selects no pods of this set'] },
    { name: 'a policy port the pods lack', change: (o) => (o[2].spec.ingress[0].ports[0].port = 443), want: ['policy port: no container port 443 in the selected pods'] },
    { name: 'a spread over other pods', change: (o) => (o[0].spec.template.spec.topologySpreadConstraints[0].labelSelector.matchLabels.app = 'x'), want: ["selector: does not match the pods' own labels"] },
    { name: 'a budget for no pods', change: (o) => (o[3].spec.selector.matchLabels = { app: 'x' }), want: ['selector: selects no pods of this set'] },
  ];
  for (const f of faults) {
    test(f.name, () => {
      const objects = good();
      f.change(objects);
      assert.deepEqual(failures(objects).sort(), [...f.want].sort());
    });
  }
});

describe('render check', () => {
  // On a copy of deploy/, so the tree itself is never touched.
  const copy = () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brask-render-'));
    fs.cpSync(path.join(here, '../../deploy'), dir, { recursive: true });
    return dir;
  };

  test('passes on the tree as it is, fails on a rendered file edited by hand', () => {
    const dir = copy();
    assert.match(execFileSync(path.join(dir, 'render.sh'), ['--check'], { encoding: 'utf8' }), /every rendered file matches/);
    const file = path.join(dir, 'file/brask.yaml');
    fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('replicas: 1', 'replicas: 2'));
    const r = spawnSync(path.join(dir, 'render.sh'), ['--check'], { encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stdout, /^-  replicas: 2\n\+  replicas: 1$/m);
    assert.match(r.stderr, /1 rendered file\(s\) differ from their Jsonnet; run deploy\/render.sh/);
  });

  test('fails when the Jsonnet changes and the YAML does not follow', () => {
    const dir = copy();
    const params = path.join(dir, 'lib/params.libsonnet');
    fs.writeFileSync(params, fs.readFileSync(params, 'utf8').replace('count: 3,', 'count: 4,'));
    const r = spawnSync(path.join(dir, 'render.sh'), ['--check'], { encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stdout, /^\+.*kube-slot-4=/m);
    assert.match(r.stderr, /3 rendered file\(s\) differ/);
  });
});

describe('json2yaml', () => {
  const json2yaml = path.join(here, '../../deploy/lib/json2yaml.py');
  // Values a careless writer turns into other values, or into YAML that
  // does not parse.
  const value = {
    plain: 'text',
    'a key/with.dots-and_more': 1,
    'two words': 'x',
    yes: 'a key YAML 1.1 reads as true',
    On: 'and one it reads as true too',
    '18081': 'a key of digits',
    numbers: [0, -1, 2.5, 18081],
    lookalikes: ['true', 'no', 'null', '18081', '0o17', '1e3', '', ' ', '~', '- item', 'key: value', '#comment', '*alias', '&anchor', '!tag', '%', '@', '`'],
    quotes: 'say "hi" \\ and \'bye\'',
    controls: 'bell\u0007 tab\t cr\r',
    unicode: 'slot — ok ✓',
    lines: 'line 1\nline 2\n',
    linesKept: 'one\n\n',
    linesNoEnd: 'one\ntwo',
    linesIndented: '  indented\nsecond\n',
    empty: { map: {}, list: [] },
    nested: [[1, [2]], [{ a: [{ b: 'c' }] }], { d: { e: [] } }],
    nothing: null,
    flags: [true, false],
  };
  test('gives back what it was given, as YAML 1.2 and 1.1 readers see it', () => {
    const doc = execFileSync(json2yaml, { input: JSON.stringify(value), encoding: 'utf8' });
    assert.deepEqual(YAML.parse(doc), value);
    assert.deepEqual(YAML.parse(doc, { version: '1.1' }), value);
    assert.match(doc, /^lines: \|\n  line 1\n  line 2\n/m);
    const stream = execFileSync(json2yaml, ['--stream'], { input: JSON.stringify([value, { b: 2 }]), encoding: 'utf8' });
    assert.deepEqual(YAML.parseAllDocuments(stream).map((d) => d.toJS()), [value, { b: 2 }]);
  });
});
