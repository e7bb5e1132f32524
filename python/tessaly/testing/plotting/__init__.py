"""Figures that compare an original with a synthetic table.

The functions draw on matplotlib figures of their own (or on a given axes) and
leave them open: showing, saving and closing belong to the caller.
"""

import matplotlib as mpl

from .distributions import (plot_classification_metrics, plot_classification_metrics_test,
                            plot_standard_metrics, show_distributions, show_first_order_metric_distances,
                            show_second_order_metric_distances, show_second_order_metric_matrices)
from .series import plot_multi_index_dataframes

COLOR_ORIG = "#3a327b"
COLOR_SYNTH = "#ff515e"

__all__ = ["set_plotting_style", "plot_standard_metrics", "show_first_order_metric_distances",
           "show_second_order_metric_distances", "show_second_order_metric_matrices", "show_distributions",
           "plot_classification_metrics", "plot_classification_metrics_test", "plot_multi_index_dataframes"]


def set_plotting_style() -> None:
    """Sets the process-wide style: original first and synthetic second in the colour cycle."""
    mpl.rcParams.update({
        "axes.prop_cycle": mpl.cycler(color=[COLOR_ORIG, COLOR_SYNTH, "#2a9d8f", "#e9c46a", "#8d99ae",
                                             "#f4a261", "#264653", "#b5838d"]),
        "axes.grid": True,
        "grid.alpha": 0.3,
        "axes.spines.top": False,
        "axes.spines.right": False,
        "axes.titlesize": 11,
        "axes.labelsize": 9,
        "xtick.labelsize": 8,
        "ytick.labelsize": 8,
        "legend.fontsize": 8,
        "legend.frameon": False,
        "figure.dpi": 100,
    })
