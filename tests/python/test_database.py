"""Database description types from Python: three enums and ten classes
without a constructor."""
import pytest

import talq

# Every database class (the tree and its order are in test_module_tree.py).
ALL = sorted(set(talq.database.__all__) | {"TALQDatabasePool", "DatabaseType"})
ENUMS = ["DatabaseType", "ComparisonOperator", "JoinType"]  # the table is in test_unit_enums.py


def cls(name):
    return getattr(talq, name, None) or getattr(talq.database, name)


@pytest.mark.parametrize("name", ALL)
def test_no_constructor(name):
    with pytest.raises(TypeError):
        cls(name)()


@pytest.mark.parametrize("name", sorted(set(ALL) - set(ENUMS)))
def test_records_have_no_surface(name):
    assert not cls(name).__doc__
    assert [a for a in vars(cls(name)) if not a.startswith("__")] == []
