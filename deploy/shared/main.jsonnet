// brask with two dispatchers that keep their state in PostgreSQL.
local brask = import '../lib/brask.libsonnet';
local params = import '../lib/params.libsonnet';

brask.new(params { mode: 'shared' })
