// brask with one dispatcher that keeps its state in a file on its own volume.
local brask = import '../lib/brask.libsonnet';
local params = import '../lib/params.libsonnet';

brask.new(params { mode: 'file' })
