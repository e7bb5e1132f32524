"""The base of every meta: a named node of the metadata tree."""

from typing import Dict, Generic, List, Optional, Sequence, TypeVar

from ..exceptions import MetaNotExtractedError
from ...util.subclasses import get_all_subclasses

MetaType = TypeVar("MetaType", covariant=True)


class Meta(Generic[MetaType]):
    """A named node of the metadata tree with its child metas and the number of rows seen."""

    def __init__(self, name: str, children: Optional[Sequence[MetaType]] = None,
                 num_rows: Optional[int] = None):
        self.name = name
        self.children: List[MetaType] = [] if children is None else list(children)
        self.num_rows = num_rows

    def keys(self) -> List[str]:
        return [child.name for child in self.children]

    def __contains__(self, name) -> bool:
        return name in self.keys()

    def extract(self, df):
        """Records the number of rows; the children are extracted by the metas that own them."""
        self.num_rows = len(df)
        return self

    def update_meta(self, df):
        if self.num_rows is None:
            raise MetaNotExtractedError(f"Meta {self.name} has not been extracted. Please call meta.extract().")
        self.num_rows += len(df)
        return self

    def to_dict(self) -> Dict[str, object]:
        return {
            "class_name": type(self).__name__,
            "name": self.name,
            "num_rows": self.num_rows,
            "children": {child.name: child.to_dict() for child in self.children},
        }

    @classmethod
    def from_dict(cls, d: Dict[str, object]):
        return cls(name=d["name"], children=Meta.children_from_dict(d), num_rows=d.get("num_rows"))

    @classmethod
    def children_from_dict(cls, d: Dict[str, object]) -> Optional[List["Meta"]]:
        children = d.get("children")
        if children is None:
            return None
        entries = children.values() if isinstance(children, dict) else children
        return [Meta.from_name_and_dict(entry["class_name"], entry) for entry in entries]

    @classmethod
    def from_name_and_dict(cls, class_name: str, d: Dict[str, object]):
        """Rebuilds ``d`` as the class named ``class_name``: ``cls`` itself or one of its subclasses."""
        # the value package imports every concrete meta, so that the lookup below sees them all
        import tessaly.metadata.value  # noqa: F401

        if cls.__name__ == class_name:
            return cls.from_dict(d)
        for sub in get_all_subclasses(cls):
            if sub.__name__ == class_name:
                return sub.from_dict(d)
        raise KeyError(class_name)
