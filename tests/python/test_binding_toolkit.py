"""Argument conversion of the binding layer under hostile input."""
import pytest

import talq


def shrinking_list():
    """A list whose element clears the list while it is being converted."""
    items = []

    class Evil:
        def __index__(self):
            items.clear()
            items.extend(range(10000))
            items.clear()
            return 1

    items += [Evil()] + [7] * 1000
    return items


def test_byte_lists_changed_during_conversion(tmp_path):
    call = talq.TALQMethodCall("m", shrinking_list())
    assert call is not None
    fs = talq.TALQFileSystem(str(tmp_path))
    fs.atomic_write_bytes(str(tmp_path / "b"), shrinking_list())
    assert (tmp_path / "b").read_bytes() == bytes([1] + [7] * 1000)


@pytest.mark.parametrize("value, exc", [(256, OverflowError), (-1, OverflowError), ("a", TypeError),
                                        (None, TypeError), (2**80, OverflowError)])
def test_byte_list_elements_are_checked(value, exc):
    with pytest.raises(exc):
        talq.TALQMethodCall("m", [1, value])


@pytest.mark.parametrize("call", [
    lambda: talq.TALQError.io("x")[None],
    lambda: talq.TALQError.io(None),
    lambda: talq.TALQPythonModule(None),
    lambda: talq.TALQAppBuilder().with_config(None),
])
def test_none_is_named_in_the_type_error(call):
    with pytest.raises(TypeError, match=r"^argument '\w+': 'NoneType' object"):
        call()


@pytest.mark.parametrize("call, arg, expected", [
    (lambda: talq.TALQAppBuilder().with_logging(1), "logging_config", "TALQLogConfig"),
    (lambda: talq.TALQAppBuilder().with_observability(talq.TALQLogConfig()), "observability_config",
     "TALQObservabilityConfig"),
    (lambda: talq.TALQAppBuilder().with_async_module(talq.TALQPythonServiceModule("m")), "module",
     "TALQPythonAsyncServiceModule"),
    (lambda: talq.TALQLogger(talq.TALQLogConfig(), None), "fs", "TALQFileSystem"),
])
def test_a_wrong_class_names_the_argument(call, arg, expected):
    with pytest.raises(TypeError, match=rf"^argument '{arg}': '\w+' object cannot be converted to '{expected}'$"):
        call()


# Every constructor words a call with a missing, surplus or unknown argument
# the same way, named after its class.
@pytest.mark.parametrize("call, message", [
    (lambda: talq.TALQJWTManager("s"), "TALQJWTManager() missing required argument 'expiry_secs'"),
    (lambda: talq.TALQDevice("x"), "TALQDevice() missing required argument 'device_type'"),
    (lambda: talq.TALQCachedValue("v"), "TALQCachedValue() missing required argument 'ttl_seconds'"),
    (lambda: talq.TALQQueueStats(), "TALQQueueStats() missing required argument 'queue_name'"),
    (lambda: talq.TALQError.Io(), "TALQError_Io() missing required argument '_0'"),
    (lambda: talq.TALQError.ModuleInitFailed("api"), "TALQError_ModuleInitFailed() missing required argument 'reason'"),
    (lambda: talq.TALQCachedValue("v", 1, 2), "TALQCachedValue() takes 2 positional arguments but 3 were given"),
    (lambda: talq.TALQSessionManager(1, 2), "TALQSessionManager() takes 1 positional argument but 2 were given"),
    (lambda: talq.TALQResourceWeights(1, 1, 1, 1, 1),
     "TALQResourceWeights() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: talq.TALQGateway(1), "TALQGateway() takes no arguments (1 given)"),
    (lambda: talq.TALQDeviceController(1), "TALQDeviceController() takes no arguments (1 given)"),
    (lambda: talq.TALQJWTManager("s", expiry=1), "TALQJWTManager() got an unexpected keyword argument 'expiry'"),
    (lambda: talq.TALQQueueConfig(enabled=True), "TALQQueueConfig() got an unexpected keyword argument 'enabled'"),
    (lambda: talq.TALQCachedValue("v", value="w"), "TALQCachedValue() got multiple values for argument 'value'"),
])
def test_constructor_argument_errors_read_the_same(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class ShownAs(str):
    """A keyword whose __str__ tells another name than the text it holds."""
    def __str__(self):
        return "memory_weight"


# A keyword matches a parameter by the text it holds, nothing else.
@pytest.mark.parametrize("keyword", ["memory_weight\x00x", "\udc80", ShownAs("weight")])
def test_constructor_keywords_match_by_their_text(keyword):
    with pytest.raises(TypeError) as info:
        talq.TALQResourceWeights(**{keyword: 3.0})
    assert str(info.value) == f"TALQResourceWeights() got an unexpected keyword argument '{str.__str__(keyword)}'"
    assert talq.TALQResourceWeights(**{ShownAs("storage_weight"): 3.0}).storage_weight() == 3.0


def test_constructor_keywords_and_defaults():
    weights = talq.TALQResourceWeights(memory_weight=3)
    assert (weights.compute_weight(), weights.memory_weight()) == (1.0, 3.0)
    assert talq.TALQJWTManager(expiry_secs=1, secret="s") is not None


def all_classes(module=talq, seen=None):
    seen = set() if seen is None else seen
    for name in module.__all__:
        value = getattr(module, name)
        if isinstance(value, type(talq)):
            all_classes(value, seen)
        elif isinstance(value, type) and value not in seen:
            seen.add(value)
            seen.update(getattr(value, v) for v in dir(value) if isinstance(getattr(value, v), type))
    return seen


def test_property_docs_name_no_cpp_type():
    properties = [(cls.__name__, name, p.__doc__) for cls in all_classes()
                  for name, p in vars(cls).items() if isinstance(p, property)]
    assert len(properties) > 100
    leaks = [(c, n, d) for c, n, d in properties if d and ("talq::" in d or "std::" in d or d.startswith("(self)"))]
    assert leaks == []
    assert talq.TALQProtocolManager.__dict__["stats"].__doc__ is None
    assert talq.TALQCacheStats.__dict__["hits"].__doc__ is None
