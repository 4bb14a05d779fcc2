"""The mixed PostgreSQL table the end-to-end and stand-in tests copy: one column of every kind the
source maps, with NULLs."""

MIXED_DDL = """
CREATE TABLE {t} (
  id bigint PRIMARY KEY,
  k int,
  name text,
  amount numeric(12, 3),
  ratio float8,
  flag bool,
  small int2,
  day date,
  created timestamptz,
  updated_at timestamp NOT NULL,
  payload jsonb,
  blob bytea,
  tag uuid
)"""

MIXED_INSERT = """
INSERT INTO {t}
SELECT g,
       CASE WHEN mod(g, 10) = 0 THEN NULL ELSE g END,
       CASE WHEN mod(g, 7) = 0 THEN NULL ELSE 'name ' || g END,
       (g * 1.125)::numeric(12, 3),
       g / 4.0,
       mod(g, 2) = 0,
       (mod(g, 100))::int2,
       DATE '2020-01-01' + (mod(g, 1000)),
       TIMESTAMPTZ '2024-01-01 00:00:00+00' + g * INTERVAL '1 second',
       TIMESTAMP '2024-01-01 00:00:00' + g * INTERVAL '1 minute',
       jsonb_build_object('g', g),
       decode(lpad(to_hex(g), 8, '0'), 'hex'),
       md5(g::text)::uuid
FROM generate_series(%s, %s) g"""


def make_mixed(pg, name, first, last):
    pg.execute(MIXED_DDL.format(t=name))
    pg.execute(MIXED_INSERT.format(t=name), (first, last))


def source(bp, pg, **kw):
    return bp.Postgres(pg.dsn(), **kw)
