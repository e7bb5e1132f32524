"""Records of the synthesizers: model choice, engine shape and training."""

from dataclasses import dataclass, field
from typing import List, Optional

from ._nested import rebuild_nested
from .transformer import MetaTransformerConfig
from .values import ValueFactoryConfig


@dataclass
class ModelBuilderConfig:
    # integer columns with at most this many distinct values are modelled as categories
    categorical_threshold: int = 30
    # a value holding at least this share of a continuous column's rows is a point mass,
    # learned through an indicator; at most max_point_masses such values per column
    point_mass_share: float = 0.1
    max_point_masses: int = 2
    # A number of 2 to discrete_number_values distinct values, each held by at least
    # discrete_number_rows rows on average, that are not whole numbers one apart (prices,
    # totals) is modelled as categories the engine learns (0: never; the sequence synthesizers'
    # default, whose numbers follow each other in time).  A density puts its draws between such
    # values (whole numbers one apart, such as ages, are rounded back onto them):
    # only 44 % of the synthetic totals of the 16 000-row orders table (170 distinct totals,
    # each a product's price times a quantity) were their product's price times their quantity,
    # against 99.6 % as categories.  On 2 pinned cores (alternating runs, 8 to 12 seeds each):
    # product and total 0.915 to 0.933 -> 0.97 to 0.98 (the weakest pair 0.959 to 0.966, a
    # resample's 0.98), overall 0.985 to 0.989 -> 0.987 to 0.991, rows with an unseen pair of
    # categories 0.5 to 1.1 % -> 0.1 to 0.4 %, 37 to 47 -> 29 to 34 epochs, learning 12.4 to
    # 13.5 -> 14.3 to 15.3 s (the 182 codes' outputs and inputs make an epoch 40 % longer).
    discrete_number_values: int = 256
    discrete_number_rows: float = 20.0


@dataclass
class PlurionConfig:
    # model choice, values and transformers
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)
    # engine shape
    # A 2x128 MLP with latent 32 reached the fidelity of 2x256 with latent 64 on the 30 000-row
    # customer table (overall 0.980 against 0.982) in two thirds of the learning time.  2x96
    # scored 0.977-0.978 there (2x128: 0.975-0.981 in the same runs), 0.979 on scikit-learn's
    # digits and 0.964 on its diabetes table, with epochs 13% shorter; 2x64 and a single layer
    # fell to 0.972 and 0.959.
    network: str = "mlp"
    capacity: int = 96
    num_layers: int = 2
    residual_depths: Optional[List[int]] = None
    activation: str = "relu"
    batch_norm: bool = False
    latent_size: int = 32
    # weight of the KL term, raised linearly from 0 over the first beta_warmup_steps steps
    beta: float = 0.1
    # Early stopping watches the total loss, which the warm-up itself raises: a warm-up of many
    # epochs makes an early epoch the best one, and training stops mid warm-up with those weights.
    beta_warmup_steps: int = 50
    # Factor on the total loss the engine reports (the mean loss per column), which early
    # stopping and the learning-rate schedule watch.  Early stopping ends training when that loss
    # has not improved by an absolute 1e-4 for 10 epochs, and the per-column mean keeps improving
    # by more than that for 100 epochs after the generated rows have stopped changing: on the
    # 30 000-row customer table fidelity was 0.977 after 10 epochs and 0.980 after 111.  At 0.04
    # training stopped after 46 epochs at 0.978, and the 442- and 569-row tables still reached
    # 0.957 and 0.962.  Gradients come from the unscaled loss, so every training step (clipping
    # and privacy noise included) is as it was.
    loss_scale: float = 0.04
    # A table of fewer training rows reports its loss scaled by sqrt(rows / loss_scale_rows) as
    # well (None or 0: never).  An epoch of 50 batches of 1 024 rows passes 150 times over a
    # 344-row table, whose fidelity is final after 5 to 10 epochs while its loss keeps falling by
    # more than the threshold for 30 more.  Scaled so, it learned in 15 to 17 s instead of 21 to
    # 28 s (27 to 33 epochs instead of 42 to 53) at the same fidelity (0.929 against 0.929 and
    # 0.931, means of 5 draws), and a 455-row table of 31 numbers at 0.971 as before.  Scaled
    # by rows / loss_scale_rows itself, that table lost 0.003 (0.967).  Tables of 16 000 rows
    # and more keep loss_scale: stopping the 16 000-row orders table earlier raised its rows
    # with unseen categorical pairs from 2 % to 3 %.  In batches of their row count (see
    # batch_at_most_rows), scaling by (rows / loss_scale_rows) ** 0.75 stopped the 344- and
    # 455-row tables 4 and 6 epochs sooner (10.0 s against 11.7 s, 16.9 s against 19.7 s) and
    # the second scored 0.9695 against 0.9703 (means of 5 runs): kept at the root.  A threshold
    # relative to the loss itself would not tell the main table from orders: their per-column
    # losses after 12 epochs are 0.176 and 0.169 (people: 0.154).
    loss_scale_rows: Optional[int] = 5_000
    # Most factor on the gradient of a continuous column's squared error: each batch weighs it by
    # 0.5 / the column's mean error, as a Gaussian likelihood of that spread would (1: the plain
    # squared error, which earlier engines trained on).  Under the plain error the network left
    # the residuals that are small beside a column's spread to the conditional mean: on the
    # customer table the days from signup to last purchase had a deviation of 100 instead of
    # 230 (that pair's trend 0.79), and on the orders table a total, fixed by product and
    # quantity, spread across its product's neighbours (product~total 0.84).  At 20 (means of two
    # draws) the gap's deviation came to 229 and those pairs to 0.97 and 0.91; overall fidelity
    # rose from 0.988 to 0.990 (customers), 0.982 to 0.987 (orders), 0.988 to 0.990 (people) and
    # 0.922 to 0.925 (the 344-row table, learning in batches of its rows).  It costs epochs: early
    # stopping ran 50 to 74 of them on the customer table, 53 to 72 on orders, 41 to 56 on
    # people, 32 to 42 on the 344 rows; and
    # orders rows holding an unseen pair of categories rose from 1.8 % to 2.6 %, people's from
    # 1.6 % to 2.1 %.  Last purchases before the signup rose from 0.5 % to 5 %: the gap now has
    # its spread, not yet its sign.  Adding the missing spread as noise at generation instead
    # loosened the dates less (0.85 at 0.6 of it), set 14 % of last purchases before the signup
    # and took the orders table's prices off their products (overall 0.982).  At 5 the dates
    # reached 0.93 and product~total 0.88 (one draw).  At 60 product~total came to 0.94 and orders
    # to 0.988 (three draws), the other tables as at 20, but early stopping ran 100 epochs on the
    # customer table, 65 on people and 50 on the 344 rows, and 2.9 % of the orders rows held an
    # unseen pair.  Prices of few distinct values learned as categories (as integers of few
    # values are) kept orders at 0.987 and its unseen pairs at 2.5 %, and were not taken.
    max_precision_weight: float = 20.0
    # match the generated marginals to the training ones after training
    calibrate_marginals: bool = True
    # Draw the latent codes of synthesis from the encoder's posterior of (at most 16 384 of) the
    # training rows instead of N(0, I), whose regions that no row encodes to decode to rows
    # mixing the categories of distant rows.  On two 16 000-row tables with a 1:1 mapping, a
    # hierarchy and a derived number, rows holding a pair of categories never seen together
    # fell from 33 % to 2 % and from 24 % to 2 %, overall fidelity rose from 0.960 to 0.985 and
    # from 0.977 to 0.990; keeping 8 192 or 4 096 rows lost up to 0.004 and 0.011 of it.  The model
    # file then holds one latent mean and deviation per kept row (2 MiB at latent size 32); an
    # engine trained under differential privacy keeps none.
    draw_from_posterior: bool = True
    # Factor on the deviations of the kept posteriors that generation draws from, for a pool of
    # 16 384 kept rows (1: each row's whole posterior; at most 1; stored in the model file, and 1
    # for files written before it).  A pool of fewer rows is drawn wider, by (16 384 / rows) **
    # (1 / 5) as a kernel's bandwidth widens for fewer points, at most to the whole posterior
    # (see PlurionEngine.posterior_spread): at 0.7, whole below about 2 750 rows.  The orders
    # table's total, fixed by product and quantity, fell short of its product (product~total
    # 0.90 to 0.91) not through the encoding of the number: 87 % of the synthetic totals were
    # totals of the real rows, and snapping every one to the nearest gained 0.001; without the
    # calibration of marginals it scored 0.927 and 0.911 in two draws.  Only 44 % lay on their
    # own product's price grid: a code drawn far out in a row's posterior still decodes to that
    # row's categories, whose logits lie wide apart, but moves the numbers, which follow the
    # code smoothly, to another product's total.  On the same learned engines (2 pinned cores
    # of a loaded machine, means of two or three draws), whole posterior against 0.8, 0.7, 0.6
    # and 0.5 of its spread: orders' product~total 0.90 to 0.91 (five engines) against 0.919
    # to 0.922 at 0.8 (three; 0.915 in a benchmark run), 0.918 to 0.934 at 0.7 (six, mean
    # 0.928), 0.932 to 0.935 at 0.6 (four) and 0.935 to 0.942 at 0.5 (the means alone, 0:
    # 0.96); its rows with an unseen categorical pair 2.2 to 3.4 % against 0.5 to 0.9 % at 0.7
    # and 0.3 to 0.7 % at 0.6; people's 2.1 to 2.5 % against 0.4 to 0.6 % at 0.7; on the
    # customer table last purchases before the signup 3.3 to 4.4 % against 1.5 to 2.0 % at 0.7.
    # But the customer table's weakest pair, a date beside a number, falls with the spread
    # (means over the same engines: 0.9652 against 0.9645 at 0.7, four engines; 0.9660 against
    # 0.9648 at 0.8, four; 0.9660 against 0.9632 at 0.6, seven, lower on six of them): its
    # relations are noisy ones, which the posteriors' spread carries.  0.7 keeps it at 0.964
    # and orders' pair above 0.92 in the mean.  Overall fidelity stayed as before on the tables
    # of 16 000 rows and more (orders 0.986 to 0.988, customers 0.989 to 0.991, people 0.990 to
    # 0.991).  The 344-row table lost at a flat 0.6 (0.9315 against 0.9337, means of seven
    # engines of five draws each, lower on five of them): its few codes need their posteriors'
    # spread, which the widening gives it back.  Narrower draws repeat training rows more
    # often: people 31 % of the synthetic rows against 44 to 47 % at 0.7, 54 % at 0.6 and 59 %
    # at 0.5 (a fresh draw of its generator repeats 4 %), orders 33 to 35 % against 41 to 44 %
    # at 0.7 (a fresh draw: 47 %), the customer tables none.  Learning is not touched: the
    # posterior is kept, and narrowed only when generation draws from it.
    posterior_temperature: float = 0.7
    # optimizer
    optimizer: str = "adam"
    # the rate of training for a given number of steps; training to convergence warms up to
    # rate_peak_factor times it and decays it (see rate_decay_below)
    learning_rate: float = 3e-3
    clip_gradients: Optional[float] = 1.0
    # differential privacy
    cadmere: bool = False
    noise_multiplier: float = 1.0
    num_microbatches: int = 1
    l2_norm_clip: float = 1.0
    # training and synthesis
    # XLA did not pay on the CPU: the customer table's forward pass and losses took 3.8 ms a
    # batch compiled against 2.3 ms as TensorFlow's graph (2 pinned cores), and its seeded random
    # draws ignore their seeds.
    jit_compile: bool = False
    # Training to convergence raises the learning rate linearly to rate_peak_factor * learning_rate
    # (a fresh optimizer's; a further learn rises back to the rate it ended at) over the first
    # rate_warmup_epochs epochs, halves it once the total loss falls by less than rate_decay_below
    # of itself per epoch (over the last 5 epochs), then every rate_decay_every epochs,
    # rate_decays times, and stops rate_decay_every + 1 epochs after the last halving (the figures
    # below are at 2 epochs between halvings); the plateau rule and early stopping keep watching
    # beside it (rate_decay_below None or 0: they alone, without the warm-up).  They alone wait
    # for an absolute standstill of the loss: at 3e-3 the customer table ran 70 to 94 epochs and
    # orders 62 to 75, the rate first halved after 55 to 70, and each halving gained at once what
    # ten epochs at the full rate gained.  On 2 pinned cores of a loaded machine (alternating
    # runs, two each; fidelity the mean of two draws, five on the 344-row table): the customer
    # table learned in 24.6 and 20.9 s (54 and 48 epochs) instead of 43.6 and 34.2 s (94 and 70)
    # at overall 0.9906 against 0.9903 (weakest pair 0.964 against 0.966); orders in 15.5 s
    # instead of 26.3 s (median; 39 to 43 epochs against 68 to 72) at 0.9874 against 0.9859 (rows
    # with unseen pairs 2.6 % against 2.8 %); people in 13.7 s instead of 21.4 s at 0.9908
    # against 0.9904 (2.4 % against 2.1 %); the 344 rows in 6.0 s instead of 6.8 s at 0.935
    # against 0.928.  Tried and dropped, on one core each: the decay at 3e-3 without warm-up
    # (customers 45 to 48 epochs at 0.990, but orders stopped at a loss of 0.0060 against 0.0057
    # and 4.2 to 4.4 % of its rows held an unseen pair); 1e-2 (orders 33 to 36 epochs at 0.987
    # and 1.6 to 2.0 % unseen, but the customer table's loss stalls at that rate: 37 to 58
    # epochs and its weakest pair at 0.88 to 0.93 in three runs of five, with the warm-up too);
    # the fall over 3 epochs instead of 5 (one slow epoch began the decay early); a halving each
    # time the fall slows again instead of on a schedule (customers 58 epochs, weakest pair
    # 0.88); 4 halvings instead of 6 (orders 0.985 in two runs); the decay from a fall of 0.3 %
    # (orders 32 and 51 epochs, no better); max_precision_weight 40 beside it (orders' product
    # and total 0.91 and 0.94, but the customer table's weakest pair 0.89 in its one run).  Also
    # dropped: the decay from a fall of 1 % (alternating runs beside 0.5 %, 2 pinned cores, means
    # of 2 draws, 5 on the 344 rows): the customer table ran 44 to 46 epochs instead of 51 to 53
    # but scored 0.9893 and 0.9889 against 0.9902 and 0.9901, orders 35 to 38 epochs at 0.9864
    # against 0.9867 with 2.8 to 3.0 % of its rows holding an unseen pair (2.8 %), people 0.9896
    # and 0.9900 against 0.9901 and 0.9909 (2.4 to 2.5 % unseen against 2.2 %), the 344 rows
    # 0.932 against 0.935.  5 halvings instead of 6 stop two epochs sooner: in alternating runs
    # (three each, 2 pinned cores of a quiet machine, one draw each) the customer table learned
    # in 17.5 to 19.1 s (46 to 52 epochs, median 18.9 s) against 18.8 to 20.8 s (48 to 59, median
    # 19.4 s) at overall 0.989 to 0.990 against 0.990 to 0.991, orders at 0.987 to 0.988 (product
    # and total 0.924 to 0.930) against 0.986 to 0.988 (0.923 to 0.931), people at 0.990 to
    # 0.992 against 0.990 to 0.991, the 344 rows at 0.926 to 0.939 against 0.921 to 0.933.
    # A halving every epoch instead of every 2 stops 5 epochs sooner at the same fidelity: in
    # alternating runs (four seeds each, 2 pinned cores of a loaded machine, one draw each) the
    # customer table learned in 15.7 to 18.7 s (42 to 47 epochs) against 16.8 to 22.0 s (47 to
    # 52) at overall 0.9896 to 0.9906 either way (the same to 0.0001 per seed; weakest pair
    # 0.9621 to 0.9654 against 0.9628 to 0.9666), orders in 11.8 to 14.1 s (24 to 28 epochs)
    # against 13.9 to 16.3 s (29 to 33) at 0.9873 to 0.9909 against 0.9874 to 0.9911, people in
    # 30 to 32 epochs against 35 to 37 at 0.9901 to 0.9914 against 0.9902 to 0.9915; the 344-row
    # table stopped as before (early stopping ends it before the schedule's last halving).
    rate_decay_below: Optional[float] = 0.005
    rate_decays: int = 5
    rate_decay_every: int = 1
    rate_warmup_epochs: int = 5
    # The figures above are at a top rate of 6e-3; training for a given number of steps, which
    # no schedule watches, keeps learning_rate itself, the rate its users' step counts were set at.
    rate_peak_factor: float = 2.0
    # Training steps run per call into the compiled step while early stopping alone watches
    # training (a divisor of the 50 steps of an epoch is taken): a call costs ~10 ms beyond its
    # steps, a third of a step on the customer table.  A whole epoch per call (the progress line
    # then moves once an epoch) trained 8% faster than 10 steps per call on the customer table
    # and 13% on a 344-row one; the steps and what early stopping sees are the same.
    steps_per_execution: int = 50
    batch_size: int = 1024
    # A table of fewer training rows than batch_size learns in batches of its row count, one
    # shuffled pass over the table per step, instead of batches that hold every row about
    # batch_size / rows times: a step's cost grows with its rows, so an epoch of the 344-row
    # table took 0.43 s instead of 0.72 s and it learned in 15.7 s instead of 23.1 s (medians
    # of 7 alternating runs on a loaded machine; 28 to 32 epochs against 25 to 29), at overall
    # fidelity 0.928 against 0.928 (means of 12 and 11 runs of 5 draws each; single runs spread
    # from 0.924 to 0.932 and from 0.920 to 0.934); the 455-row table of 31 numbers learned its
    # epochs in 0.60 s instead of 1.15 s at 0.971 against 0.970.  Half the row count per batch
    # saved little more (4.0 against 4.3 ms a step) and scored 0.926; 512 rows per batch on the
    # 344-row table took 31 to 33 epochs and saved hardly any time.
    batch_at_most_rows: bool = True
    # A batch that holds every training row (as under batch_at_most_rows) is the table in its own
    # order on every step instead of a fresh permutation of it: the steps compute the same means
    # over the same rows, without drawing and gathering a permutation per step (an engine under
    # differential privacy keeps shuffling, its microbatches being cut by position).  On 2 cores
    # of a loaded machine the 344-row table's epochs took 0.129 s instead of 0.144 s, and it
    # learned in 5.9 s instead of 7.5 s (medians of 9 alternating runs; 35 to 45 epochs either
    # way) at overall fidelity 0.9326 against 0.9334 (means of 9 runs of 5 draws each; single
    # runs spread from 0.930 to 0.937 and from 0.929 to 0.938); the 455-row table of 31 numbers
    # learned in 6.7 s instead of 8.0 s at 0.9707 against 0.9713 (medians and means of 6
    # alternating runs; single runs from 0.968 to 0.972 and from 0.969 to 0.973).
    shuffle_whole_table: bool = False
    buffer_size: Optional[int] = None
    # Rows generated per batch (a multiple of the 8 192-row pieces the code draw takes).  On the
    # 30 000-row customer table, learning then synthesizing 100 000 and 1 000 000 rows on 2 pinned
    # cores of a quiet machine (two runs each, side by side): at 32 768 the whole run peaked 135
    # and 136 MiB beyond the import (less the output frame) against 154 and 151 at 65 536, and
    # 1 000 000 rows ran at 1.17 and 1.14 M rows/s against 1.25 and 1.24 (100 000 rows: 0.90 and
    # 0.89 against 0.84 and 0.81); 49 152 peaked 152 and 150 MiB.  A batch holds its latent codes,
    # its categories' codes and continuous outputs, and the pieces queued for it.
    synthesis_batch_size: Optional[int] = 32768

    def __post_init__(self):
        rebuild_nested(self, model_builder_config=ModelBuilderConfig,
                       value_factory_config=ValueFactoryConfig,
                       meta_transformer_config=MetaTransformerConfig)


@dataclass
class DeepStateConfig:
    # None: the default record, with the sequences' density for numbers of few values
    model_builder_config: Optional[ModelBuilderConfig] = None
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)
    batch_size: int = 64
    max_time_steps: int = 30
    constant_fill: bool = True
    low_memory: bool = False
    shuffle: bool = True
    codes: int = 10
    capacity: int = 64
    latent_size: int = 16
    learning_rate: float = 3e-3
    beta: float = 1.0

    def __post_init__(self):
        # none, or a record stored before discrete numbers, keeps the sequences' density
        if self.model_builder_config is None:
            self.model_builder_config = {}
        if isinstance(self.model_builder_config, dict):
            self.model_builder_config = {"discrete_number_values": 0, **self.model_builder_config}
        rebuild_nested(self, model_builder_config=ModelBuilderConfig,
                       value_factory_config=ValueFactoryConfig,
                       meta_transformer_config=MetaTransformerConfig)
