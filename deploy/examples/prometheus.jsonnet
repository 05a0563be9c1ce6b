// A Prometheus scrape configuration for both services, without the
// Prometheus Operator: pods are found through the API and kept by their
// prometheus.io/* annotations. /metrics asks for the service token, which
// Prometheus reads from a file (mount the Secret brask-api-token there).
// Prometheus' namespace must be let in: set prometheusNamespace.
local params = import '../lib/params.libsonnet';

{
  scrape_configs: [{
    job_name: 'brask',
    kubernetes_sd_configs: [{ role: 'pod', namespaces: { names: [params.namespace] } }],
    authorization: { type: 'Bearer', credentials_file: '/etc/prometheus/brask/' + params.secrets.apiToken.key },
    relabel_configs: [
      {
        source_labels: ['__meta_kubernetes_pod_annotation_prometheus_io_scrape'],
        action: 'keep',
        regex: 'true',
      },
      // The port the annotation names; targets that end up alike (one a
      // container port) are scraped once.
      {
        source_labels: ['__address__', '__meta_kubernetes_pod_annotation_prometheus_io_port'],
        regex: '([^:]+)(?::\\d+)?;(\\d+)',
        replacement: '$1:$2',
        target_label: '__address__',
      },
      {
        source_labels: ['__meta_kubernetes_pod_annotation_prometheus_io_path'],
        target_label: '__metrics_path__',
        regex: '(.+)',
      },
      { source_labels: ['__meta_kubernetes_pod_label_app'], target_label: 'app' },
      { source_labels: ['__meta_kubernetes_pod_name'], target_label: 'pod' },
    ],
  }],
}
