// brask's two services on Kubernetes: the dispatcher, in file or shared
// mode, and the agent slots kube-slot-N, each an agent container with its
// wakeup listener beside it. new(params) gives the objects by name, as an
// environment's main.jsonnet does; list() flattens them for the rendered
// files.
local apiTokenDir = '/run/secrets/brask/api-token';
local credentialsDir = '/run/secrets/brask/slots';
local stateDir = '/var/lib/brask/state';
local brask = '/usr/bin/brask';

// Flags whose parameter is null are left out: the binary's site default.
local optionalFlags(flags) = [
  '--%s=%s' % [name, flags[name]]
  for name in std.objectFields(flags)
  if flags[name] != null
];

local secretEnv(name, secret, key, optional=false) = {
  name: name,
  valueFrom: { secretKeyRef: { name: secret, key: key } + (if optional then { optional: true } else {}) },
};

local fieldEnv(name, path) = { name: name, valueFrom: { fieldRef: { fieldPath: path } } };

// Every container: its own user, nothing written outside its volumes, no
// way to gain privileges.
local containerSecurity = {
  allowPrivilegeEscalation: false,
  readOnlyRootFilesystem: true,
  runAsNonRoot: true,
  capabilities: { drop: ['ALL'] },
  seccompProfile: { type: 'RuntimeDefault' },
};

local podSecurity(p) = {
  runAsNonRoot: true,
  runAsUser: p.uid,
  runAsGroup: p.uid,
  fsGroup: p.uid,
  seccompProfile: { type: 'RuntimeDefault' },
};

// /healthz says the process serves; /readyz that it does its job (state
// loaded, relay registration done). The start-up probe allows three
// minutes: registration and the slots' identity checks come first.
local probes = {
  startupProbe: {
    httpGet: { path: '/healthz', port: 'http' },
    periodSeconds: 2,
    timeoutSeconds: 2,
    failureThreshold: 90,
  },
  livenessProbe: {
    httpGet: { path: '/healthz', port: 'http' },
    periodSeconds: 10,
    timeoutSeconds: 2,
    failureThreshold: 3,
  },
  readinessProbe: {
    httpGet: { path: '/readyz', port: 'http' },
    periodSeconds: 5,
    timeoutSeconds: 2,
    failureThreshold: 2,
  },
};

local scrapeAnnotations(port) = {
  'prometheus.io/scrape': 'true',
  'prometheus.io/port': std.toString(port),
  'prometheus.io/path': '/metrics',
};

local labels(app) = { app: app, 'app.kubernetes.io/part-of': 'brask' };

local claim(name, size, storageClassName) = {
  metadata: { name: name },
  spec: {
    accessModes: ['ReadWriteOnce'],
    resources: { requests: { storage: size } },
  } + (if storageClassName != null then { storageClassName: storageClassName } else {}),
};

local serviceHost(p, service) = '%s.%s.svc.%s' % [service, p.namespace, p.clusterDomain];

{
  // The slot names, in order: StatefulSet ordinals start at 1, as slot
  // numbers do (kube-slot-0 names no slot).
  slotNames(p):: ['%s-%d' % [p.slots.name, n] for n in std.range(1, p.slots.count)],

  // A slot's stable address: its pod under the headless Service.
  slotURL(p, slot):: 'http://%s.%s:%d' % [slot, serviceHost(p, p.slots.name), p.slots.port],

  dispatcherURL(p):: 'http://%s:%d' % [serviceHost(p, p.dispatcher.name), p.dispatcher.port],

  dispatcherArgs(p):: [
    'dispatcher',
    'run',
    '--port=%d' % p.dispatcher.port,
    '--self-url=' + $.dispatcherURL(p),
    '--api-token-file=%s/%s' % [apiTokenDir, p.secrets.apiToken.key],
    // In shared mode the database holds the state.
    '--state-file=' + (if p.mode == 'file' then stateDir + '/dispatcher-state.json' else ''),
  ] + optionalFlags({
    repo: p.repo,
    relay: p.relay,
    'forgejo-url': p.forgejoURL,
    'matrix-homeserver': p.matrixHomeserver,
  }) + [
    '--slot=%s=%s' % [slot, $.slotURL(p, slot)]
    for slot in $.slotNames(p)
  ] + p.dispatcher.args,

  dispatcherPod(p):: {
    metadata: {
      labels: labels(p.dispatcher.name),
      annotations: scrapeAnnotations(p.dispatcher.port),
    },
    spec: {
      serviceAccountName: p.dispatcher.name,
      automountServiceAccountToken: false,
      // No BRASK_DISPATCHER_* variables for the Service: BRASK_ names are
      // brask's own settings.
      enableServiceLinks: false,
      securityContext: podSecurity(p),
      // The shutdown deregisters from the relay (at most 15 s), then stops.
      terminationGracePeriodSeconds: 20,
      containers: [
        probes {
          name: 'dispatcher',
          image: p.image,
          imagePullPolicy: p.imagePullPolicy,
          command: [brask],
          args: $.dispatcherArgs(p),
          env: [
            { name: 'HOME', value: '/var/lib/brask' },
            secretEnv('FORGEJO_TOKEN', p.secrets.forgejo.name, p.secrets.forgejo.key),
            secretEnv('MATRIX_BOT_TOKEN', p.secrets.matrix.name, p.secrets.matrix.botKey, optional=true),
            secretEnv('MATRIX_SYNC_TOKEN', p.secrets.matrix.name, p.secrets.matrix.syncKey, optional=true),
          ] + (
            if p.mode == 'shared' then
              [secretEnv('BRASK_DATABASE_URL', p.secrets.database.name, p.secrets.database.key)]
            else []
          ),
          ports: [{ name: 'http', containerPort: p.dispatcher.port, protocol: 'TCP' }],
          resources: p.dispatcher.resources,
          securityContext: containerSecurity,
          volumeMounts: [
            { name: 'tmp', mountPath: '/tmp' },
            { name: 'api-token', mountPath: apiTokenDir, readOnly: true },
          ] + (if p.mode == 'file' then [{ name: 'state', mountPath: stateDir }] else []),
        },
      ],
      volumes: [
        { name: 'tmp', emptyDir: {} },
        { name: 'api-token', secret: { secretName: p.secrets.apiToken.name, defaultMode: std.parseOctal('0440') } },
      ],
    },
  },

  // File mode: one dispatcher and its volume. A StatefulSet replaces its
  // pod only once the old one is gone, so two never share the state file.
  fileDispatcher(p):: {
    apiVersion: 'apps/v1',
    kind: 'StatefulSet',
    metadata: { name: p.dispatcher.name, namespace: p.namespace, labels: labels(p.dispatcher.name) },
    spec: {
      replicas: 1,
      serviceName: p.dispatcher.name,
      selector: { matchLabels: { app: p.dispatcher.name } },
      template: $.dispatcherPod(p),
      volumeClaimTemplates: [claim('state', p.dispatcher.stateSize, p.dispatcher.storageClassName)],
    },
  },

  // Shared mode: replicas over PostgreSQL, on different nodes, one always
  // up while nodes are drained.
  sharedDispatcher(p):: {
    apiVersion: 'apps/v1',
    kind: 'Deployment',
    metadata: { name: p.dispatcher.name, namespace: p.namespace, labels: labels(p.dispatcher.name) },
    spec: {
      replicas: p.dispatcher.replicas,
      selector: { matchLabels: { app: p.dispatcher.name } },
      strategy: { type: 'RollingUpdate', rollingUpdate: { maxUnavailable: 0, maxSurge: 1 } },
      template: $.dispatcherPod(p) {
        spec+: {
          topologySpreadConstraints: [{
            maxSkew: 1,
            topologyKey: 'kubernetes.io/hostname',
            whenUnsatisfiable: 'DoNotSchedule',
            labelSelector: { matchLabels: { app: p.dispatcher.name } },
          }],
        },
      },
    },
  },

  dispatcherBudget(p):: {
    apiVersion: 'policy/v1',
    kind: 'PodDisruptionBudget',
    metadata: { name: p.dispatcher.name, namespace: p.namespace, labels: labels(p.dispatcher.name) },
    spec: {
      minAvailable: 1,
      selector: { matchLabels: { app: p.dispatcher.name } },
    },
  },

  // The dispatcher's address for the relay (--self-url) and the slots.
  dispatcherService(p):: {
    apiVersion: 'v1',
    kind: 'Service',
    metadata: { name: p.dispatcher.name, namespace: p.namespace, labels: labels(p.dispatcher.name) },
    spec: {
      selector: { app: p.dispatcher.name },
      ports: [{ name: 'http', port: p.dispatcher.port, targetPort: 'http', protocol: 'TCP' }],
    },
  },

  listenerArgs(p):: [
    'agent',
    'wakeup',
    '--all',
    '--port=%d' % p.slots.port,
    // The pod's stable name; BRASK_SLOT is the pod's name.
    '--url=http://$(BRASK_SLOT).%s:%d/wakeup' % [serviceHost(p, p.slots.name), p.slots.port],
    '--dispatcher-url=' + $.dispatcherURL(p),
    '--api-token-file=%s/%s' % [apiTokenDir, p.secrets.apiToken.key],
    '--event-pipe=/tmp/events-$(BRASK_SLOT)',
  ] + optionalFlags({ repo: p.repo, relay: p.relay }) + p.slots.args,

  // Names the slot after its pod and points at the slots' credential store.
  slotEnv(p):: [
    fieldEnv('BRASK_SLOT', 'metadata.name'),
    { name: 'BRASK_CREDENTIALS_PATH', value: '%s/%s' % [credentialsDir, p.secrets.slotCredentials.key] },
  ],

  slots(p):: {
    apiVersion: 'apps/v1',
    kind: 'StatefulSet',
    metadata: { name: p.slots.name, namespace: p.namespace, labels: labels(p.slots.name) },
    spec: {
      replicas: p.slots.count,
      ordinals: { start: 1 },
      serviceName: p.slots.name,
      podManagementPolicy: 'Parallel',
      selector: { matchLabels: { app: p.slots.name } },
      template: {
        metadata: {
          labels: labels(p.slots.name),
          annotations: scrapeAnnotations(p.slots.port),
        },
        spec: {
          securityContext: podSecurity(p),
          automountServiceAccountToken: p.slots.serviceAccountName != null,
          enableServiceLinks: false,
          // The listener finishes its requests (5 s) and deregisters.
          terminationGracePeriodSeconds: 15,
          // The listener is a sidecar: it starts before the agent, runs as
          // long as the pod and stops after it.
          initContainers: [
            probes {
              name: 'wakeup',
              image: p.image,
              imagePullPolicy: p.imagePullPolicy,
              restartPolicy: 'Always',
              command: [brask],
              args: $.listenerArgs(p),
              env: $.slotEnv(p),
              ports: [{ name: 'http', containerPort: p.slots.port, protocol: 'TCP' }],
              resources: p.slots.listenerResources,
              securityContext: containerSecurity,
              volumeMounts: [
                { name: 'tmp', mountPath: '/tmp' },
                { name: 'api-token', mountPath: apiTokenDir, readOnly: true },
                { name: 'credentials', mountPath: credentialsDir, readOnly: true },
              ],
            },
          ],
          // The agent session: it follows /tmp/wakeup-<slot>.log, reads the
          // event pipe, writes /tmp/claude-<slot>.log and works in /work.
          containers: [
            {
              name: 'agent',
              image: p.slots.agentImage,
              imagePullPolicy: p.imagePullPolicy,
              env: $.slotEnv(p) + [
                { name: 'HOME', value: '/work' },
                secretEnv('BRASK_API_TOKEN', p.secrets.apiToken.name, p.secrets.apiToken.key),
              ],
              resources: p.slots.agentResources,
              securityContext: containerSecurity,
              volumeMounts: [
                { name: 'tmp', mountPath: '/tmp' },
                { name: 'work', mountPath: '/work' },
                { name: 'credentials', mountPath: credentialsDir, readOnly: true },
              ],
            },
          ],
          volumes: [
            { name: 'tmp', emptyDir: {} },
            { name: 'api-token', secret: { secretName: p.secrets.apiToken.name, defaultMode: std.parseOctal('0440') } },
            {
              name: 'credentials',
              secret: { secretName: p.secrets.slotCredentials.name, defaultMode: std.parseOctal('0440') },
            },
          ],
        } + (if p.slots.serviceAccountName != null then { serviceAccountName: p.slots.serviceAccountName } else {}),
      },
      volumeClaimTemplates: [claim('work', p.slots.workSize, p.slots.storageClassName)],
    },
  },

  // Gives each pod its DNS name kube-slot-N.kube-slot.<namespace>.svc,
  // published before the pod is ready: the listener registers that name
  // with the relay while it starts.
  slotService(p):: {
    apiVersion: 'v1',
    kind: 'Service',
    metadata: { name: p.slots.name, namespace: p.namespace, labels: labels(p.slots.name) },
    spec: {
      clusterIP: 'None',
      publishNotReadyAddresses: true,
      selector: { app: p.slots.name },
      ports: [{ name: 'http', port: p.slots.port, targetPort: 'http', protocol: 'TCP' }],
    },
  },

  local namespacePeer(ns) = { namespaceSelector: { matchLabels: { 'kubernetes.io/metadata.name': ns } } },
  local podPeer(app) = { podSelector: { matchLabels: { app: app } } },
  local prometheusPeers(p) = if p.prometheusNamespace != null then [namespacePeer(p.prometheusNamespace)] else [],

  // Only the dispatcher's replicas, the slots and the relay reach the
  // dispatcher; only the dispatcher and the relay reach the listeners.
  dispatcherPolicy(p):: {
    apiVersion: 'networking.k8s.io/v1',
    kind: 'NetworkPolicy',
    metadata: { name: p.dispatcher.name, namespace: p.namespace, labels: labels(p.dispatcher.name) },
    spec: {
      podSelector: { matchLabels: { app: p.dispatcher.name } },
      policyTypes: ['Ingress'],
      ingress: [{
        from: [
          podPeer(p.dispatcher.name),
          podPeer(p.slots.name),
          namespacePeer(p.relayNamespace),
        ] + prometheusPeers(p),
        ports: [{ port: p.dispatcher.port, protocol: 'TCP' }],
      }],
    },
  },

  slotPolicy(p):: {
    apiVersion: 'networking.k8s.io/v1',
    kind: 'NetworkPolicy',
    metadata: { name: p.slots.name, namespace: p.namespace, labels: labels(p.slots.name) },
    spec: {
      podSelector: { matchLabels: { app: p.slots.name } },
      policyTypes: ['Ingress'],
      ingress: [{
        from: [podPeer(p.dispatcher.name), namespacePeer(p.relayNamespace)] + prometheusPeers(p),
        ports: [{ port: p.slots.port, protocol: 'TCP' }],
      }],
    },
  },

  serviceAccount(p, name):: {
    apiVersion: 'v1',
    kind: 'ServiceAccount',
    metadata: { name: name, namespace: p.namespace, labels: labels(name) },
    automountServiceAccountToken: false,
  },

  new(p):: {
    assert p.mode == 'file' || p.mode == 'shared' : "mode must be 'file' or 'shared', not " + p.mode,
    assert p.slots.count >= 1 : 'at least one slot',

    namespace: {
      apiVersion: 'v1',
      kind: 'Namespace',
      metadata: { name: p.namespace, labels: { 'app.kubernetes.io/part-of': 'brask' } },
    },
    dispatcher: {
      serviceAccount: $.serviceAccount(p, p.dispatcher.name),
      service: $.dispatcherService(p),
      networkPolicy: $.dispatcherPolicy(p),
      workload: if p.mode == 'file' then $.fileDispatcher(p) else $.sharedDispatcher(p),
      [if p.mode == 'shared' then 'disruptionBudget']: $.dispatcherBudget(p),
    },
    slots: {
      service: $.slotService(p),
      networkPolicy: $.slotPolicy(p),
      statefulSet: $.slots(p),
    },
  },

  // Example Secrets with every key the objects above read, values to be
  // replaced. Never applied as they are.
  exampleSecrets(p):: {
    local secret(s, data) = {
      apiVersion: 'v1',
      kind: 'Secret',
      metadata: { name: s.name, namespace: p.namespace, labels: { 'app.kubernetes.io/part-of': 'brask' } },
      type: 'Opaque',
      stringData: data,
    },
    local slotEntry(slot) = {
      forgejo_token: 'REPLACE: the Forgejo token of %s' % slot,
      forgejo_username: 'REPLACE: its Forgejo user',
      matrix_token: '',
      matrix_mxid: '',
    },
    apiToken: secret(p.secrets.apiToken, { [p.secrets.apiToken.key]: 'REPLACE: openssl rand -hex 32' }),
    forgejo: secret(p.secrets.forgejo, { [p.secrets.forgejo.key]: "REPLACE: the dispatcher's Forgejo token" }),
    matrix: secret(p.secrets.matrix, {
      [p.secrets.matrix.botKey]: 'REPLACE: the Matrix bot token passed on to agents',
      [p.secrets.matrix.syncKey]: "REPLACE: the dispatcher's Matrix sync token",
    }),
    slotCredentials: secret(p.secrets.slotCredentials, {
      [p.secrets.slotCredentials.key]: std.manifestJsonEx({ [s]: slotEntry(s) for s in $.slotNames(p) }, '  ') + '\n',
    }),
    database: secret(p.secrets.database, {
      [p.secrets.database.key]: 'postgresql://brask:REPLACE@postgresql.%s.svc.%s:5432/brask?sslmode=verify-full' % [
        p.namespace,
        p.clusterDomain,
      ],
    }),
  },

  // Every object in a tree of them, in the order kubectl applies a file:
  // the namespace and accounts first, the workloads last.
  list(tree)::
    local objects(v) =
      if std.isObject(v) && std.objectHas(v, 'kind') then [v]
      else if std.isObject(v) then std.flattenArrays([objects(v[k]) for k in std.objectFields(v)])
      else [];
    local order = ['Namespace', 'ServiceAccount', 'Secret', 'Service', 'NetworkPolicy', 'PodDisruptionBudget'];
    local rank(o) = local i = std.find(o.kind, order); if std.length(i) > 0 then i[0] else std.length(order);
    std.sort(objects(tree), function(o) '%02d %s' % [rank(o), o.metadata.name]),
}
