"""A first look at talq: the module tree, the error values and the hook enums."""
import talq

print(talq.__doc__)
print("submodules:", ", ".join(talq.__all__[-12:]))
print("hooks:", talq.hooks.__all__)

error = talq.TALQError.ModuleInitFailed("api", "timeout")
match error:
    case talq.TALQError.ModuleInitFailed(module, reason):
        print(f"{error}  ({module!r} failed: {reason!r})")
print(repr(talq.TALQError.io("disk full")))
print([repr(kind) for kind in (talq.TALQHookKind.Startup, talq.TALQHookKind.ConfigReload)])
