"""Database description types from Python: three enums and ten classes
without a constructor."""
import pytest

import talq

# Every database class (the tree and its order are in test_module_tree.py).
ALL = sorted(set(talq.database.__all__) | {"TALQDatabasePool", "DatabaseType"})
ENUMS = {
    "DatabaseType": ["Postgres", "MySQL", "SQLite"],
    "ComparisonOperator": ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                           "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
    "JoinType": ["Inner", "Left", "Right", "Full"],
}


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


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_enums(name, members):
    enum = cls(name)
    assert [a for a in vars(enum) if a in members] == members  # class attributes in order
    for number, member in enumerate(members):
        value = getattr(enum, member)
        assert int(value) == number
        assert repr(value) == f"{name}.{member}"
        assert getattr(enum, member) is value
        assert value != number
    assert "__index__" not in vars(enum)
    with pytest.raises(TypeError):
        [0, 1, 2, 3][getattr(enum, members[1])]
    assert int(talq.database.ComparisonOperator.Between) == 12 and int(talq.database.JoinType.Full) == 3
