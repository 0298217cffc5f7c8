# figures.awk: functions for the bench's awk programs, which load it first.
# Every loss is a whole number of datagrams, so a loss in seconds is shown
# to the places that one datagram at the stream's rate resolves: 0.1 s at
# 10/s, 0.001 s at 1000/s.

# places(STEP): the decimals that show multiples of STEP, three at most.
function places(step, d) {
  for (d = 0; d < 3 && step * 10 ^ d < 1 - 1e-9; d++);
  return d
}

# figure(VALUE, STEP): VALUE to the places of STEP.
function figure(value, step) {
  return sprintf("%." places(step) "f", value)
}
