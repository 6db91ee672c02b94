// Six-sector space-vector modulation: the current loop's alpha/beta modulation vector to three
// PWM compare values, and the inverse the simulated motor uses to recover the applied vector.
#pragma once

// alpha and beta are fractions of the available modulation; top is the PWM timer's compare
// range. Writes the compare values of phases A, B and C and the sector (1 to 6). Inside the
// hexagon every compare value lies in [0, top]; the caller keeps the vector there. Outside it
// each compare value saturates at 0 or top, as the timer output would, so that no value ever
// wraps around; NaN components give on-times of 0. Constant time, no allocation.
void space_vector_modulation(float alpha, float beta, unsigned top, unsigned& tA, unsigned& tB,
                             unsigned& tC, unsigned& sector);

// a, b and c are the duties of phases A, B and C on one common scale (for instance compare
// values divided by top). Writes the sector whose compare order the modulation would produce
// and the modulation vector; duties that the modulation made give its vector back up to
// rounding.
void space_vector_demodulation(float a, float b, float c, unsigned& sector, float& alpha,
                               float& beta);
