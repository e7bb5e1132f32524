"""Engine platform shared by the synthesizers. Importing it does not import TensorFlow."""

from .synthesizer import Synthesizer

__all__ = ["Synthesizer"]
