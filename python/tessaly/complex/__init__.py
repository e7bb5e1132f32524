"""The synthesizers; each is imported on first access."""

from .._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, globals(), {
    "PlurionSynthesizer": ".plurion",
    "WendleSynthesizer": ".wendle",
    "Quenlar": ".quenlar",
    "Kathon": ".kathon",
    "WendleDifferenceSynthesizer": ".hovrik",
    "PlovenSynthesizer": ".ploven",
    "Fenwist": ".fenwist",
})
