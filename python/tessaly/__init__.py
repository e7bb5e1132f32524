"""tessaly: learns a pandas table and generates new rows with the same joint distribution."""

from ._lazy import lazy_exports

__version__ = "2.8.0"

__getattr__, __dir__ = lazy_exports(__name__, globals(), {
    "PlurionSynthesizer": ".complex.plurion",
    "WendleSynthesizer": ".complex.wendle",
})
