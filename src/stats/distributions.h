// Normal, t and F tail probabilities and the normal quantile behind every
// p-value of the tests. Pure, allocation-free and safe on worker threads;
// arguments outside the domain give NaN or the limiting value, never a throw.
#pragma once

namespace raravuzi {

// P(Z > x) for a standard normal Z.
double pnorm_upper(double x) noexcept;

// The z with P(Z <= z) = p (Wichura's AS 241); -Inf for p <= 0, +Inf for p >= 1.
double norm_quantile(double p) noexcept;

// P(T > t) for Student's t with df degrees of freedom.
double pt_upper(double t, double df) noexcept;

// P(|T| > |t|).
double pt_two_sided(double t, double df) noexcept;

// P(F > f) for the F distribution with df1 and df2 degrees of freedom.
double pf_upper(double f, double df1, double df2) noexcept;

}  // namespace raravuzi
