"""Shared helper: rebuild nested records that arrive as plain dictionaries."""



def rebuild_nested(record, **kinds) -> None:
    """For each ``field=RecordClass``, turn a dict stored in that field into the record."""
    for name, kind in kinds.items():
        value = getattr(record, name)
        if isinstance(value, dict):
            setattr(record, name, kind(**value))
        elif value is None:
            setattr(record, name, kind())


