// Checks that the objects of one deployment agree with each other and with
// the brask they run: each container's brask command and flags exist in the
// built binary's --help, probes and Services aim at declared container
// ports, each Secret reference names a key the example Secrets define,
// selectors match the pods' labels. Each check is a row of the table that
// crossCheck returns.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { describe } from './schema.mjs';

const workloadKinds = new Set(['Deployment', 'StatefulSet', 'DaemonSet']);

// The flags of `brask WORDS --help`: name → whether it takes a value; or an
// error text when the command does not exist.
function helpFlags(brask, words, cache) {
  const key = words.join(' ');
  if (cache.has(key)) return cache.get(key);
  let result;
  try {
    const out = execFileSync(brask, [...words, '--help'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    if (!out.includes(`\n  brask ${key} [flags]`) && !out.includes(`\n  brask ${key}\n`)) {
      result = { error: `\`brask ${key} --help\` shows no usage of brask ${key}` };
    } else {
      const flags = new Map();
      for (const m of out.matchAll(/^\s+(?:-\w, )?--([a-z0-9][a-z0-9-]*)(?: (\w+))?\s{2,}/gm))
        flags.set(m[1], m[2] !== undefined);
      result = { flags };
    }
  } catch (e) {
    result = { error: `\`brask ${key} --help\` failed: ${(e.stderr || e.message).trim().split('\n')[0]}` };
  }
  cache.set(key, result);
  return result;
}

// Whether every label a selector asks for is among the labels.
function selects(selector, labels) {
  if (!selector || typeof selector !== 'object') return false;
  if (selector.matchExpressions) return false;
  const want = Object.entries(selector.matchLabels ?? selector);
  return want.length > 0 && want.every(([k, v]) => labels?.[k] === v);
}

function containersOf(podSpec) {
  return [...(podSpec?.initContainers ?? []), ...(podSpec?.containers ?? [])];
}

function portsOf(containers) {
  const ports = [];
  for (const c of containers) for (const p of c.ports ?? []) ports.push(p);
  return ports;
}

function portMatches(port, ports) {
  return ports.some((p) => (typeof port === 'string' ? p.name === port : p.containerPort === port));
}

// The brask command line of a container, checked against the binary.
function commandRow(brask, c, cache) {
  const argv = [...(c.command ?? []), ...(c.args ?? [])];
  if (!c.command) return { detail: `${c.image}: the image's own command, not brask's`, result: 'n/a' };
  if (path.basename(argv[0]) !== 'brask') return { detail: `${argv[0]}: not brask`, result: 'n/a' };
  const words = [];
  let i = 1;
  for (; i < argv.length && !argv[i].startsWith('-'); i++) words.push(argv[i]);
  const help = helpFlags(brask, words, cache);
  const shown = `brask ${words.join(' ')}`;
  if (help.error) return { detail: shown, result: 'FAIL', why: help.error };
  const used = [];
  const problems = [];
  for (; i < argv.length; i++) {
    const m = /^--([a-z0-9][a-z0-9-]*)(=.*)?$/.exec(argv[i]);
    if (!m) {
      problems.push(`unexpected argument ${JSON.stringify(argv[i])}`);
      continue;
    }
    if (!used.includes(m[1])) used.push(m[1]);
    if (!help.flags.has(m[1])) problems.push(`no flag --${m[1]}`);
    else if (help.flags.get(m[1]) && m[2] === undefined) i++;
    else if (!help.flags.get(m[1]) && m[2] !== undefined && !/^=(true|false)$/.test(m[2]))
      problems.push(`--${m[1]} takes no value`);
  }
  const detail = `${shown} ${used.map((f) => '--' + f).join(' ')}`;
  return problems.length ? { detail, result: 'FAIL', why: problems.join('; ') } : { detail, result: 'ok' };
}

// $(NAME) in a container's arguments expands only names of its own env.
function expansionRow(c) {
  const names = new Set((c.env ?? []).map((e) => e.name));
  const used = new Set();
  for (const a of [...(c.command ?? []), ...(c.args ?? [])]) for (const m of a.matchAll(/\$\(([A-Za-z_][A-Za-z0-9_]*)\)/g)) used.add(m[1]);
  if (!used.size) return null;
  const missing = [...used].filter((n) => !names.has(n));
  return {
    detail: [...used].map((n) => `$(${n})`).join(' '),
    result: missing.length ? 'FAIL' : 'ok',
    why: missing.length ? `not in the container's env: ${missing.join(', ')}` : undefined,
  };
}

function secretKeys(secrets, name) {
  const s = secrets.find((o) => o.kind === 'Secret' && o.metadata?.name === name);
  if (!s) return null;
  return new Set([...Object.keys(s.data ?? {}), ...Object.keys(s.stringData ?? {})]);
}

function secretRow(secrets, name, key) {
  const keys = secretKeys(secrets, name);
  const detail = key === undefined ? `Secret ${name}` : `Secret ${name} key ${key}`;
  if (!keys) return { detail, result: 'FAIL', why: `no example Secret ${name}` };
  if (key !== undefined && !keys.has(key)) return { detail, result: 'FAIL', why: `example Secret ${name} has no key ${key}` };
  return { detail, result: 'ok' };
}

// The table for one set of objects: rows of {check, object, detail, result,
// why}, result "ok", "FAIL" or "n/a".
export function crossCheck(objects, secrets, brask) {
  const rows = [];
  const cache = new Map();
  const add = (check, object, r) => r && rows.push({ check, object, ...r });
  const workloads = objects.filter((o) => workloadKinds.has(o.kind));
  const podsSelectedBy = (selector) => workloads.filter((w) => selects(selector, w.spec?.template?.metadata?.labels));

  for (const w of workloads) {
    const name = describe(w);
    const pod = w.spec?.template;
    const labels = pod?.metadata?.labels;
    add('selector', name, {
      detail: `spec.selector ${JSON.stringify(w.spec?.selector?.matchLabels ?? {})}`,
      ...(selects(w.spec?.selector, labels) ? { result: 'ok' } : { result: 'FAIL', why: "does not match the pod template's labels" }),
    });
    for (const t of pod?.spec?.topologySpreadConstraints ?? []) {
      add('selector', name, {
        detail: `topologySpreadConstraints ${t.topologyKey} ${JSON.stringify(t.labelSelector?.matchLabels ?? {})}`,
        ...(selects(t.labelSelector, labels) ? { result: 'ok' } : { result: 'FAIL', why: "does not match the pods' own labels" }),
      });
    }
    if (w.kind === 'StatefulSet' && w.spec?.serviceName) {
      const svc = objects.find((o) => o.kind === 'Service' && o.metadata?.name === w.spec.serviceName);
      add('service name', name, {
        detail: `Service ${w.spec.serviceName}`,
        ...(!svc
          ? { result: 'FAIL', why: 'no such Service' }
          : !selects(svc.spec?.selector, labels)
            ? { result: 'FAIL', why: "its selector does not match the pods' labels" }
            : { result: 'ok' }),
      });
    }
    const volumes = new Set([
      ...(pod?.spec?.volumes ?? []).map((v) => v.name),
      ...(w.spec?.volumeClaimTemplates ?? []).map((v) => v.metadata?.name),
    ]);
    for (const v of pod?.spec?.volumes ?? []) {
      if (v.secret) {
        const items = v.secret.items ?? [];
        if (!items.length) add('secret', `${name} volume ${v.name}`, secretRow(secrets, v.secret.secretName));
        for (const it of items) add('secret', `${name} volume ${v.name}`, secretRow(secrets, v.secret.secretName, it.key));
      }
    }
    for (const c of containersOf(pod?.spec)) {
      const where = `${name} ${c.name}`;
      add('command', where, commandRow(brask, c, cache));
      add('$(VAR)', where, expansionRow(c));
      const ports = c.ports ?? [];
      for (const kind of ['startupProbe', 'livenessProbe', 'readinessProbe']) {
        const probe = c[kind];
        if (!probe) continue;
        const port = (probe.httpGet ?? probe.tcpSocket ?? probe.grpc)?.port;
        add('probe port', where, {
          detail: `${kind} ${probe.httpGet?.path ?? ''} port ${port}`.replace('  ', ' '),
          ...(portMatches(port, ports) ? { result: 'ok' } : { result: 'FAIL', why: `no container port ${port}` }),
        });
      }
      for (const e of c.env ?? []) {
        const ref = e.valueFrom?.secretKeyRef;
        if (ref) add('secret', `${where} env ${e.name}`, secretRow(secrets, ref.name, ref.key));
      }
      for (const e of c.envFrom ?? []) if (e.secretRef) add('secret', `${where} envFrom`, secretRow(secrets, e.secretRef.name));
      // Files the container is told to read from a mounted Secret.
      for (const m of c.volumeMounts ?? []) {
        const secret = (pod?.spec?.volumes ?? []).find((v) => v.name === m.name)?.secret;
        if (!secret) continue;
        const values = [...(c.args ?? []).map((a) => a.replace(/^--[a-z0-9-]+=/, '')), ...(c.env ?? []).map((e) => e.value)];
        for (const v of values) {
          if (typeof v !== 'string' || !v.startsWith(m.mountPath + '/')) continue;
          const file = v.slice(m.mountPath.length + 1).split('/')[0];
          const key = (secret.items ?? []).find((it) => it.path === file)?.key ?? file;
          add('secret file', `${where} ${v}`, secretRow(secrets, secret.secretName, key));
        }
      }
      const missing = (c.volumeMounts ?? []).map((m) => m.name).filter((n) => !volumes.has(n));
      add('mounts', where, {
        detail: (c.volumeMounts ?? []).map((m) => `${m.name}:${m.mountPath}`).join(' '),
        ...(missing.length ? { result: 'FAIL', why: `no volume ${missing.join(', ')}` } : { result: 'ok' }),
      });
    }
  }

  for (const o of objects) {
    const name = describe(o);
    if (o.kind === 'Service') {
      const selected = podsSelectedBy(o.spec?.selector);
      add('selector', name, {
        detail: `spec.selector ${JSON.stringify(o.spec?.selector ?? {})}`,
        ...(selected.length ? { result: 'ok' } : { result: 'FAIL', why: 'selects no pods of this set' }),
      });
      const ports = portsOf(selected.flatMap((w) => containersOf(w.spec.template.spec)));
      for (const p of o.spec?.ports ?? []) {
        const target = p.targetPort ?? p.port;
        add('service port', name, {
          detail: `${p.port} → ${target}`,
          ...(portMatches(target, ports) ? { result: 'ok' } : { result: 'FAIL', why: `no container port ${target} in the selected pods` }),
        });
      }
    } else if (o.kind === 'PodDisruptionBudget') {
      add('selector', name, {
        detail: `spec.selector ${JSON.stringify(o.spec?.selector?.matchLabels ?? {})}`,
        ...(podsSelectedBy(o.spec?.selector).length ? { result: 'ok' } : { result: 'FAIL', why: 'selects no pods of this set' }),
      });
    } else if (o.kind === 'NetworkPolicy') {
      const selected = podsSelectedBy(o.spec?.podSelector);
      add('selector', name, {
        detail: `spec.podSelector ${JSON.stringify(o.spec?.podSelector?.matchLabels ?? {})}`,
        ...(selected.length ? { result: 'ok' } : { result: 'FAIL', why: 'selects no pods of this set' }),
      });
      const ports = portsOf(selected.flatMap((w) => containersOf(w.spec.template.spec)));
      for (const rule of o.spec?.ingress ?? []) {
        for (const peer of rule.from ?? []) {
          if (!peer.podSelector || peer.namespaceSelector) continue;
          add('selector', name, {
            detail: `from podSelector ${JSON.stringify(peer.podSelector.matchLabels ?? {})}`,
            ...(podsSelectedBy(peer.podSelector).length ? { result: 'ok' } : { result: 'FAIL', why: 'selects no pods of this set' }),
          });
        }
        for (const p of rule.ports ?? []) {
          add('policy port', name, {
            detail: `ingress port ${p.port}`,
            ...(portMatches(p.port, ports) ? { result: 'ok' } : { result: 'FAIL', why: `no container port ${p.port} in the selected pods` }),
          });
        }
      }
    }
  }
  return rows;
}

export function formatTable(rows) {
  const cells = rows.map((r) => [r.check, r.object, r.detail, r.why ? `${r.result}: ${r.why}` : r.result]);
  const head = ['check', 'object', 'detail', 'result'];
  const widths = head.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((v, i) => (i === c.length - 1 ? v : v.padEnd(widths[i]))).join('  ');
  return [line(head), line(widths.map((w) => '-'.repeat(w))), ...cells.map(line)].join('\n');
}
