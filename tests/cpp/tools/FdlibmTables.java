// Writes the reference tables of tests/cpp/test_hull_numbers.cpp: arguments
// and result bits of StrictMath.exp and StrictMath.log, which Java defines to
// be fdlibm's results bit for bit. Run once from tests/cpp:
//   java tools/FdlibmTables.java > fdlibm_tables.inc
import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;

public class FdlibmTables {
  static double ulps(double x, int k) {
    return Double.longBitsToDouble(Double.doubleToRawLongBits(x) + k);
  }

  static void around(List<Double> out, double x, int k) {
    for (int i = -k; i <= k; i++) out.add(ulps(x, i));
  }

  static double fromHigh(long hi) { return Double.longBitsToDouble(hi << 32); }

  static void specials(List<Double> out) {
    out.add(0.0); out.add(-0.0);
    out.add(Double.POSITIVE_INFINITY); out.add(Double.NEGATIVE_INFINITY); out.add(Double.NaN);
  }

  static void write(String name, List<Double> args, boolean exp) {
    System.out.println("static const FdlibmCase " + name + "[] = {");
    for (double x : args) {
      double r = exp ? StrictMath.exp(x) : StrictMath.log(x);
      System.out.printf("    {0x%016xULL, 0x%016xULL},%n", Double.doubleToRawLongBits(x),
                        Double.doubleToRawLongBits(r));
    }
    System.out.println("};");
  }

  public static void main(String[] a) {
    SplittableRandom rng = new SplittableRandom(20261215L);
    List<Double> e = new ArrayList<>();
    specials(e);
    around(e, 7.09782712893383973096e+02, 4);     // overflow threshold
    around(e, -7.45133219101941108420e+02, 4);    // underflow threshold
    around(e, fromHigh(0x40862E42L), 2);           // start of the threshold filter
    around(e, -fromHigh(0x40862E42L), 2);
    around(e, 0x1p-28, 3); around(e, -0x1p-28, 3); // |x| < 2^-28 returns 1 + x
    e.add(0x1p-60); e.add(-0x1p-60); e.add(Double.MIN_VALUE);
    around(e, fromHigh(0x3fd62e42L), 2); around(e, fromHigh(0x3fd62e43L), 2);   // 0.5 ln 2
    around(e, -fromHigh(0x3fd62e42L), 2); around(e, -fromHigh(0x3fd62e43L), 2);
    around(e, 0.5 * Math.log(2), 2); around(e, -0.5 * Math.log(2), 2);
    around(e, fromHigh(0x3FF0A2B2L), 2); around(e, -fromHigh(0x3FF0A2B2L), 2);  // 1.5 ln 2
    around(e, 1.5 * Math.log(2), 2); around(e, -1.5 * Math.log(2), 2);
    e.add(ulps(1.0, -1)); e.add(ulps(1.0, 1)); e.add(-1.0); e.add(2.0); e.add(-2.0);
    for (int i = 0; i < 60; i++) e.add(-708.4 - rng.nextDouble() * 36.7); // subnormal results
    around(e, -708.3964185322641, 2);              // near the smallest normal result
    for (int i = 0; i < 400; i++) e.add((rng.nextDouble() * 2 - 1) * 746);
    for (int i = 0; i < 300; i++) e.add((rng.nextDouble() * 2 - 1) * 2);
    for (int i = 0; i < 100; i++) e.add(Math.scalb(rng.nextDouble() * 2 - 1, -rng.nextInt(40)));
    for (int i = 0; i < 100; i++) e.add(2.0 * (1 + rng.nextInt(40)) / 3.0 * Math.log(1 + rng.nextInt(1 << 20)));
    write("kExpCases", e, true);

    List<Double> l = new ArrayList<>();
    specials(l);
    l.add(-1.0); l.add(-Double.MIN_VALUE); l.add(-1e300); l.add(1.0);
    l.add(Double.MIN_VALUE); l.add(Double.MIN_NORMAL); l.add(ulps(Double.MIN_NORMAL, -1));
    l.add(Double.MAX_VALUE);
    for (int i = 0; i < 80; i++) l.add(Double.longBitsToDouble(1 + (rng.nextLong() & 0xfffffffffffffL)));
    for (int i = 0; i < 40; i++) l.add(Double.longBitsToDouble(1L + rng.nextInt(1 << 20)));
    around(l, 1.0, 6);
    for (int i = 1; i <= 40; i++) { l.add(1 + i * 0x1p-24); l.add(1 - i * 0x1p-25); }
    around(l, 1 + 0x1p-20, 2); around(l, 1 - 0x1p-21, 2); around(l, 2 * (1 + 0x1p-20), 2);
    for (int k = -1074; k <= 1023; k += 7) l.add(Math.scalb(1.0, k));
    for (int k = -60; k <= 60; k++) l.add(Math.scalb(1.0, k));
    // the bounds of fdlibm's table split at 0x6147a and 0x6b851 and the
    // renormalisation at 0x6a09c, where hx + 0x95f64 carries (sqrt 2)
    for (long hx : new long[] {0x6147aL, 0x6b851L, 0x6a09bL, 0x6a09cL}) {
      around(l, Double.longBitsToDouble((0x3ff00000L | hx) << 32), 2);
      around(l, Double.longBitsToDouble((0x40000000L | hx) << 32), 2);
    }
    around(l, Math.sqrt(2), 3); around(l, Math.sqrt(0.5), 3);
    for (int i = 0; i < 300; i++) l.add(rng.nextDouble() * 4);
    for (int i = 0; i < 200; i++) l.add(Math.scalb(0.5 + rng.nextDouble(), rng.nextInt(2000) - 1000));
    for (int i = 0; i < 200; i++) l.add(1 + (rng.nextDouble() * 2 - 1) * 0x1p-12);
    for (int i = 1; i < 700; i += 3) l.add((double) i);
    write("kLogCases", l, false);
  }
}
