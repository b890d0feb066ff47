"""The example application: three modules with dependencies, a configuration
file, a full lifecycle run, then the analytics summary and the tail of the log.

Run from this directory (scripts/demo does): the configuration is read from
config/tqx.yaml and data lands under .tqx/.
"""
import json
import pathlib

import talq

database = talq.TALQPythonServiceModule("database")
database.priority = 10

cache = talq.TALQPythonServiceModule("cache")
cache.dependencies = ["database"]

api = talq.TALQPythonAsyncServiceModule("api")
api.dependencies = ["database", "cache"]
api.is_critical = False

builder = talq.TALQAppBuilder()
builder.with_modules([database, cache])
builder.with_async_module(api)
runtime = builder.build()
runtime.run()

context = runtime.get_context()
data_root = pathlib.Path(context.fs().get_app_dir())
summary = json.loads((data_root / "observability" / "lifecycle_analytics.json").read_text())
print("lifecycle analytics:", json.dumps(summary, indent=2, sort_keys=True))

# The logger writes in the background; the lines of this run are flushed
# when the runtime and its context are gone.
del runtime, context
talq_log = data_root / "logs" / "tqx.log"
print("tail of", talq_log)
for line in talq_log.read_text().splitlines()[-6:]:
    print("  ", line)
