// The parameters of brask's deployment and their defaults. An environment
// overrides what it needs:
//
//   local params = import '../lib/params.libsonnet';
//   brask.new(params { namespace: 'agents', slots+: { count: 5 } })
{
  // 'file': one dispatcher, a StatefulSet of 1, keeps its state in a file
  // on its own PersistentVolumeClaim. 'shared': several dispatchers keep it
  // in PostgreSQL, whose URL comes from secrets.database.
  mode: 'file',

  namespace: 'brask',
  clusterDomain: 'cluster.local',
  image: 'registry.example.net/brask/brask:0.1.0',
  imagePullPolicy: 'IfNotPresent',
  // The account every container runs as: the image's user brask. The agent
  // container runs as it too, since it reads the files the listener writes
  // in the /tmp they share.
  uid: 10001,

  // Options of both services; null leaves the built-in site default.
  repo: null,
  relay: null,
  forgejoURL: null,
  matrixHomeserver: null,

  dispatcher: {
    name: 'brask-dispatcher',
    port: 18081,
    replicas: 2,  // shared mode; file mode always runs one
    stateSize: '1Gi',  // file mode: the volume of the state file
    storageClassName: null,  // null: the cluster's default class
    args: [],  // more options of `brask dispatcher run`
    resources: {
      requests: { cpu: '50m', memory: '64Mi' },
      limits: { memory: '256Mi' },
    },
  },

  slots: {
    name: 'kube-slot',  // slot identity reads kube-slot-N from the pod name
    count: 3,  // pods kube-slot-1 … kube-slot-<count>
    port: 19999,  // the listener's port for every kube-slot-N
    agentImage: 'registry.example.net/brask/agent:latest',
    workSize: '20Gi',  // each slot's /work, its own PersistentVolumeClaim
    storageClassName: null,
    serviceAccountName: null,  // null: no API token in the pods
    args: [],  // more options of `brask agent wakeup`
    listenerResources: {
      requests: { cpu: '20m', memory: '32Mi' },
      limits: { memory: '128Mi' },
    },
    agentResources: {
      requests: { cpu: '500m', memory: '1Gi' },
      limits: { memory: '4Gi' },
    },
  },

  // Secrets by name and key, created by the operator beforehand
  // (deploy/examples/secrets.yaml shows each one). Tokens reach the
  // containers only as environment variables or files from these.
  secrets: {
    // The service token both services and the agents share.
    apiToken: { name: 'brask-api-token', key: 'token' },
    forgejo: { name: 'brask-forgejo', key: 'token' },
    // Either key may be left out: no bot token, no chat intake.
    matrix: { name: 'brask-matrix', botKey: 'bot-token', syncKey: 'sync-token' },
    // The slots' credential store, one entry per kube-slot-N.
    slotCredentials: { name: 'brask-slot-credentials', key: 'credentials.json' },
    // Shared mode: the PostgreSQL connection string.
    database: { name: 'brask-database', key: 'url' },
  },

  // Who may reach the services besides each other: the webhook relay's
  // namespace and, when set, the namespace of the Prometheus that scrapes
  // /metrics.
  relayNamespace: 'relay',
  prometheusNamespace: null,
}
