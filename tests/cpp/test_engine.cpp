// The bravolin engine: error-free transformations, exact integers, moments
// that are exact and independent of batching, the factorisations and the
// kernel variants. Each is checked against exact integer arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bravolin/big_integer.hpp"
#include "bravolin/least_squares.hpp"
#include "bravolin/moments.hpp"
#include "bravolin/row_predict.hpp"
#include "dd_linalg.hpp"
#include "pair_kernel.hpp"

namespace {

using bravolin::BigInt;
using bravolin::DD;

// Truncates toward zero, which is exact for the integral doubles these tests use.
__int128 as_int(double v) { return static_cast<__int128>(v); }

// rng() >> 11 keeps 53 bits, so a and b lie in [-2^52, 2^52) and are exact doubles; their product
// stays below 2^104 and fits __int128, so p + e must equal it exactly. Scaling a by 1024 is exact,
// being a power of two.
TEST(ErrorFree, ProductAndSumAreExactOnIntegers) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 10000; ++i) {
        const auto a = static_cast<double>(static_cast<std::int64_t>(rng() >> 11) - (1LL << 52));
        const auto b = static_cast<double>(static_cast<std::int64_t>(rng() >> 11) - (1LL << 52));
        const bravolin::Product p = bravolin::two_product(a, b);
        EXPECT_EQ(as_int(p.p) + as_int(p.e), as_int(a) * as_int(b));
        const bravolin::Sum s = bravolin::two_sum(a * 1024.0, b);
        EXPECT_EQ(as_int(s.s) + as_int(s.e), as_int(a) * 1024 + as_int(b));
    }
}

// a spans 64 bits and b is shifted right by 0 to 59 bits, so a*b - 8b + a stays within __int128
// and can be checked against BigInt before rounding.
TEST(BigIntTest, ArithmeticAgreesWithInt128AndRoundsToDoubleDouble) {
    std::mt19937_64 rng(2);
    for (int i = 0; i < 2000; ++i) {
        const auto a = static_cast<std::int64_t>(rng());
        const auto b = static_cast<std::int64_t>(rng()) >> (rng() % 60);
        const BigInt x = BigInt::from_int128(a), y = BigInt::from_int128(b);
        const __int128 want = static_cast<__int128>(a) * b - (static_cast<__int128>(b) << 3) + a;
        const BigInt got = x * y - y.shifted_left(3) + x;
        const DD d = got.to_dd(0);
        // hi + lo is the value within 2^-104 of it.
        const __int128 rest = want - as_int(d.hi) - as_int(d.lo);
        // Allows a relative 2^-104 plus one for the truncation; for |want| near 2^120 the bound is
        // 2^16 + 1.
        const __int128 bound = ((want < 0 ? -want : want) >> 104) + 1;
        EXPECT_LE(rest < 0 ? -rest : rest, bound) << i;
        // Subtracting a value from itself must give zero at every size.
        EXPECT_EQ((got - got).is_zero(), true);
    }
    // Far beyond 128 bits: (2^300 + 3)^2 - 2^600 = 6 * 2^300 + 9.
    const BigInt big = BigInt::from_int128(1).shifted_left(300) + BigInt::from_int128(3);
    // diff is 6 * 2^300 + 9; to_dd(-300) is expected to give 6 here, so its argument scales the
    // result by that power of two.
    const BigInt diff = big * big - BigInt::from_int128(1).shifted_left(600);
    const DD d = diff.to_dd(-300);
    EXPECT_EQ(d.hi, 6.0);
    // The 9 * 2^-300 left over is far below hi's last bit, so lo may be it or zero; either passes.
    EXPECT_LE(std::fabs(d.lo), std::ldexp(6.0, -105));
    // (2^300 + 3)(2^300 - 3) - 2^600 = -9: all cancellation, exact.
    const DD tiny = (big * (big - BigInt::from_int128(6)) - BigInt::from_int128(1).shifted_left(600)).to_dd(0);
    // Both 2^600 terms cancel and only -9 remains, exactly.
    EXPECT_EQ(tiny.hi, -9.0);
}

TEST(BigIntTest, SumOfShiftedTermsIsTheSumTermByTerm) {
    std::mt19937_64 rng(3);
    // Zero, one, minus one, the most negative __int128 (1 << 127 read as signed) and the most
    // positive, to hit sign and carry limits.
    const __int128 extremes[] = {0, 1, -1, static_cast<__int128>(static_cast<unsigned __int128>(1) << 127),
                                 static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1)};
    for (int i = 0; i < 500; ++i) {
        __int128 values[20];
        unsigned shifts[20];
        BigInt want;
        for (std::size_t k = 0; k < 20; ++k) {
            const auto random = static_cast<__int128>((static_cast<unsigned __int128>(rng()) << 64) | rng());
            // One value in four is an extreme; the rest are random 128-bit values shifted
            // arithmetically by 0 to 127 bits, so magnitudes vary widely, and shifts up to 199
            // spread them far past 128 bits.
            values[k] = rng() % 4 == 0 ? extremes[rng() % 5] : random >> (rng() % 128);
            shifts[k] = static_cast<unsigned>(rng() % 200);
            want = want + BigInt::from_int128(values[k]).shifted_left(shifts[k]);
        }
        const BigInt got = BigInt::sum_of_shifted(values, shifts, 20);
        EXPECT_TRUE((got - want).is_zero()) << i;
        // The sign is compared too, as well as the difference.
        EXPECT_EQ(got.negative(), want.negative()) << i;
    }
}

// Wraps row-major x (n rows of p) and y as Rows with one target; first moves every pointer past
// that many rows, and weights stay unset when w is null.
bravolin::Rows view(const std::vector<double>& x, std::size_t n, std::size_t p, const std::vector<double>& y,
                    const std::vector<double>* w, std::size_t first = 0) {
    bravolin::Rows r;
    r.n = n;
    r.p = p;
    r.q = 1;
    r.x = x.data() + first * p;
    r.x_row = static_cast<std::ptrdiff_t>(p);
    r.x_col = 1;
    r.y = y.data() + first;
    r.y_row = 1;
    r.y_col = 1;
    if (w) {
        r.w = w->data() + first;
        r.w_step = 1;
    }
    return r;
}

TEST(MomentsTest, IntegerDataGiveExactSumsAndBatchesMergeToTheOneShotIntegers) {
    // Small integers: every moment is exactly representable, so the centred
    // values can be checked against integer sums.
    const std::size_t n = 5000, p = 3;
    std::mt19937_64 rng(3);
    std::vector<double> x(n * p), y(n), w(n);
    for (auto& v : x) v = static_cast<double>(static_cast<int>(rng() % 2001) - 1000);
    for (auto& v : y) v = static_cast<double>(static_cast<int>(rng() % 201) - 100);
    // Weights 0 to 3, so some rows carry zero weight.
    for (auto& v : w) v = static_cast<double>(rng() % 4);
    // The first batch's values far smaller: it is accumulated on finer grids.
    for (std::size_t i = 0; i < 1000 * p; ++i) x[i] *= 0x1p-40;
    const bravolin::Moments whole = bravolin::accumulate(view(x, n, p, y, &w), 2);
    bravolin::Moments merged = bravolin::accumulate(view(x, 1000, p, y, &w), 1);
    // Rows 0 to 999 and 1000 to 4999, accumulated apart and merged, must match the two-thread
    // one-shot moments in bins, sums and row count.
    bravolin::merge_into(merged, bravolin::accumulate(view(x, n - 1000, p, y, &w, 1000), 1));
    EXPECT_EQ(merged.left_bin, whole.left_bin);
    EXPECT_EQ(merged.right_bin, whole.right_bin);
    EXPECT_TRUE(merged.sums == whole.sums);
    EXPECT_EQ(merged.rows, whole.rows);

    // Into lent storage, on more threads than blocks, the same integers; a
    // copy owns its sums, so changing it leaves the lent ones as they are.
    std::vector<__int128> lent(whole.sums.size(), 0);
    // Five threads and lent storage: the result must point at lent and hold the same integers.
    const bravolin::Moments in_place = bravolin::accumulate(view(x, n, p, y, &w), 5, lent.data());
    EXPECT_EQ(in_place.sums.data(), lent.data());
    EXPECT_TRUE(in_place.sums == whole.sums);
    // A copy gets its own sums, so changing it must leave the lent ones alone.
    bravolin::Moments copy = in_place;
    copy.sums[0] += 1;
    EXPECT_TRUE(in_place.sums == whole.sums);

    // One block of many columns: two threads share its products by tiles.
    const std::size_t wide = 80, rows = 300;
    std::vector<double> xw(rows * wide);
    // 80 columns of 300 rows, scaled by 2^-7; only the first 300 entries of y are read.
    for (auto& v : xw) v = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) * 0x1p-7;
    EXPECT_TRUE(bravolin::accumulate(view(xw, rows, wide, y, &w), 2).sums ==
                bravolin::accumulate(view(xw, rows, wide, y, &w), 1).sums);

    // Without the intercept, centring leaves the raw weighted moments, checked entry by entry
    // below.
    const bravolin::CentredMoments raw = bravolin::centre(whole, p, false);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            long double want = 0;  // exact: integers and dyadic values well within 64 bits
            for (std::size_t r = 0; r < n; ++r) {
                want += static_cast<long double>(w[r]) * x[r * p + i] * x[r * p + j];
            }
            // hi + lo is summed in long double to compare with the direct sum.
            EXPECT_EQ(static_cast<long double>(raw.xx[i * p + j].hi) + raw.xx[i * p + j].lo, want);
        }
    }
}

// row_predict adds x[j] * coef[j] into lane j mod 4, sums the lanes as (0 + 1) + (2 + 3) and adds
// the intercept; one and two threads must agree bit for bit.
TEST(RowPredict, EachRowIsItsLanesSummedInOrderWhateverTheThreads) {
    const std::size_t n = 20000, p = 19;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n * p), coef(2 * p), intercept = {0.5, -3.0}, y(n, 0.0);
    for (auto& v : x) v = u(rng);
    for (auto& v : coef) v = u(rng);
    bravolin::Rows rows = view(x, n, p, y, nullptr);
    rows.q = 2;
    std::vector<double> one(n * 2), two(n * 2);
    bravolin::row_predict(rows, coef.data(), intercept.data(), one.data(), 1);
    bravolin::row_predict(rows, coef.data(), intercept.data(), two.data(), 2);
    EXPECT_TRUE(one == two);
    // Every 997th row is rebuilt by hand; coef holds target t's p weights from t * p, and the
    // output is n rows of 2.
    for (std::size_t r = 0; r < n; r += 997) {
        for (std::size_t t = 0; t < 2; ++t) {
            double lane[4] = {};
            for (std::size_t j = 0; j < p; ++j) lane[j % 4] += x[r * p + j] * coef[t * p + j];
            EXPECT_EQ(one[r * 2 + t], ((lane[0] + lane[1]) + (lane[2] + lane[3])) + intercept[t]);
        }
    }
}

TEST(Factorisations, PivotedCholeskyFindsTheRankAndEigenvaluesAreThoseOfTheLaplacian) {
    // Rank 2: the third column the sum of the first two.
    std::vector<DD> s = {DD(2.0), DD(1.0), DD(3.0), DD(1.0), DD(2.0), DD(3.0), DD(3.0), DD(3.0), DD(6.0)};
    std::vector<std::size_t> perm;
    EXPECT_EQ(bravolin::detail::pivoted_cholesky(s, 3, perm, 1e-26), 2u);
    const std::size_t n = 40;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = 2.0;
        if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = -1.0;
    }
    const std::vector<double> values = bravolin::detail::symmetric_eigenvalues(a, n);
    for (std::size_t k = 0; k < n; ++k) {
        // The tridiagonal 2, -1 matrix has eigenvalues 2 - 2 cos(k pi / (n + 1)) for k = 1..n,
        // rising with k, which matches the ascending order expected.
        const double want = 2.0 - 2.0 * std::cos(static_cast<double>(k + 1) * M_PI / static_cast<double>(n + 1));
        EXPECT_NEAR(values[k], want, 1e-13);
    }
}

TEST(Factorisations, CholeskySolveTakesItsRightHandSidesApartOnThreads) {
    // The 1-D Laplacian (definite) against the identity: its inverse, whose
    // columns the threads take apart; every bit as on one thread.
    const std::size_t n = 60;
    bravolin::detail::Square a(n * n, DD(0.0));
    std::vector<DD> one(n * n, DD(0.0));
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = DD(2.0);
        if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = DD(-1.0);
        one[i * n + i] = DD(1.0);
    }
    std::vector<DD> three = one;
    ASSERT_TRUE(bravolin::detail::cholesky_solve(a, n, one, n, 1));
    // The same n right-hand sides solved on one thread and on three must give identical
    // double-doubles.
    ASSERT_TRUE(bravolin::detail::cholesky_solve(a, n, three, n, 3));
    for (std::size_t e = 0; e < n * n; ++e) {
        EXPECT_TRUE(one[e] == three[e]) << e;
        // The inverse is min(i, j) (n + 1 - max(i, j)) / (n + 1), 1-based.
        const double i = static_cast<double>(e / n + 1), j = static_cast<double>(e % n + 1);
        // For n = 60, entry (1,1) is 1 * 60 / 61.
        EXPECT_NEAR(static_cast<double>(one[e]), std::min(i, j) * (n + 1 - std::max(i, j)) / (n + 1), 1e-12);
    }
}

TEST(PairKernel, EveryVariantGivesTheBaselineSums) {
    // Skipped without AVX2; the AVX-512 variant is run only where avx512f is reported.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this CPU";
    std::mt19937_64 rng(4);
    const bool avx512 = __builtin_cpu_supports("avx512f");
    for (std::size_t rows : {1u, 7u, 17u, 64u, 2047u, 2048u}) {
        std::vector<std::int32_t> ld(bravolin::LEFT_DIGITS * rows), rd(bravolin::RIGHT_DIGITS * rows);
        // rng() % 2^27 - 2^26 + 1 gives digits in [-2^26 + 1, 2^26]; digit s of row r sits at s *
        // rows + r.
        for (auto& d : ld) d = static_cast<std::int32_t>(rng() % (1u << 27)) - (1 << 26) + 1;
        for (auto& d : rd) d = static_cast<std::int32_t>(rng() % (1u << 27)) - (1 << 26) + 1;
        for (int nl = 1; nl <= bravolin::LEFT_DIGITS; ++nl) {
            for (int nr = 1; nr <= bravolin::RIGHT_DIGITS; ++nr) {
                std::int64_t base[bravolin::PAIRS] = {}, wide[bravolin::PAIRS] = {}, widest[bravolin::PAIRS] = {};
                bravolin::detail::pair_products_baseline(ld.data(), rd.data(), rows, nl, nr, base);
                bravolin::detail::pair_products_avx2(ld.data(), rd.data(), rows, nl, nr, wide);
                if (avx512) bravolin::detail::pair_products_avx512(ld.data(), rd.data(), rows, nl, nr, widest);
                for (int s = 0; s < nl; ++s) {
                    for (int t = 0; t < nr; ++t) {
                        __int128 want = 0;
                        for (std::size_t r = 0; r < rows; ++r) {
                            want += static_cast<__int128>(ld[static_cast<std::size_t>(s) * rows + r]) *
                                    rd[static_cast<std::size_t>(t) * rows + r];
                        }
                        // Each variant's sum for digit pair (s, t) sits at s * RIGHT_DIGITS + t
                        // and must equal the exact __int128 sum of the row products.
                        EXPECT_EQ(base[s * bravolin::RIGHT_DIGITS + t], static_cast<std::int64_t>(want));
                        EXPECT_EQ(wide[s * bravolin::RIGHT_DIGITS + t], static_cast<std::int64_t>(want));
                        if (avx512) {
                            EXPECT_EQ(widest[s * bravolin::RIGHT_DIGITS + t], static_cast<std::int64_t>(want));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
