"""Database description types from Python: three enums and ten classes
without a constructor."""
import pytest

import talq

RECORDS_TOP = ["TALQDatabaseConfig", "TALQDatabasePool", "TALQDBRow", "TALQDBResult"]
DB_SUB = ["TALQDatabaseConfig", "TALQDBRow", "TALQDBResult", "ColumnDefinition", "IndexDefinition",
          "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder", "JoinType"]
ENUMS = {
    "DatabaseType": ["Postgres", "MySQL", "SQLite"],
    "ComparisonOperator": ["Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual",
                           "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull", "Between"],
    "JoinType": ["Inner", "Left", "Right", "Full"],
}


def cls(name):
    return getattr(talq, name, None) or getattr(talq.database, name)


def test_registrations():
    names = talq.__all__[:-12]
    start = names.index("TALQDatabaseConfig")
    assert names[start:start + 5] == RECORDS_TOP + ["DatabaseType"]
    assert talq.database.__all__ == DB_SUB
    assert not hasattr(talq.database, "DatabaseType") and not hasattr(talq.database, "TALQDatabasePool")
    assert not hasattr(talq, "QueryBuilder") and not hasattr(talq, "JoinType")
    for name in DB_SUB[:3]:
        assert getattr(talq.database, name) is getattr(talq, name)


@pytest.mark.parametrize("name", sorted(set(RECORDS_TOP + DB_SUB + ["DatabaseType"])))
def test_no_constructor(name):
    with pytest.raises(TypeError):
        cls(name)()


@pytest.mark.parametrize("name", sorted(set(RECORDS_TOP + DB_SUB) - set(ENUMS)))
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
