// The Secrets the services read, with every key and placeholder values.
// Create the real ones with your own values; never apply these.
local brask = import '../lib/brask.libsonnet';
local params = import '../lib/params.libsonnet';

brask.exampleSecrets(params { mode: 'shared' })
