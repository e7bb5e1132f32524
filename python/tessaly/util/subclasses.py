"""Subclass discovery used wherever a class is chosen by its name."""

from typing import List, Type


def get_all_subclasses(cls: Type) -> List[Type]:
    """All transitive subclasses of ``cls`` (not ``cls`` itself), depth first, without repeats.

    Computed on every call, so classes defined after an earlier lookup are seen.
    """
    seen = set()
    result: List[Type] = []
    stack = list(reversed(cls.__subclasses__()))
    while stack:
        sub = stack.pop()
        if sub in seen:
            continue
        seen.add(sub)
        result.append(sub)
        stack.extend(reversed(sub.__subclasses__()))
    return result
