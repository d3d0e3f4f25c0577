/*
 * Smooths one axis by predicting with constant velocity and then correcting with the measurement,
 * each update() building on the state and covariance the last call left.
 */
#include "qevdevtouchaxisfilter_p.h"

namespace {

using Matrix = QEvdevTouchAxisFilter::Matrix;

Matrix multiply(const Matrix &a, const Matrix &b)
{
    Matrix r;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j];
    return r;
}

Matrix transposed(const Matrix &a)
{
    return { { { a.m[0][0], a.m[1][0] }, { a.m[0][1], a.m[1][1] } } };
}

Matrix add(const Matrix &a, const Matrix &b)
{
    return { { { a.m[0][0] + b.m[0][0], a.m[0][1] + b.m[0][1] },
        { a.m[1][0] + b.m[1][0], a.m[1][1] + b.m[1][1] } } };
}

} // namespace

void QEvdevTouchAxisFilter::initialize(float position, float velocity)
{
    x[0] = position;
    x[1] = velocity;
    F = { { { 1, 0 }, { 0, 1 } } };
    // With P zero, the first update() predicts P = Q, which gives a gain of diag(0, 0.5): position
    // follows the prediction alone, and velocity moves halfway to its measurement.
    P = { { { 0, 0 }, { 0, 0 } } };
    Q = { { { 0, 0 }, { 0, 0.1f } } };
    R = { { { 0.1f, 0 }, { 0, 0.1f } } };
}

void QEvdevTouchAxisFilter::update(float position, float velocity, float dt)
{
    F.m[0][1] = dt;

    const float predicted[2]
        = { F.m[0][0] * x[0] + F.m[0][1] * x[1], F.m[1][0] * x[0] + F.m[1][1] * x[1] };
    x[0] = predicted[0];
    x[1] = predicted[1];
    // The dt in F turns velocity uncertainty into position uncertainty, which Q does not add by
    // itself.
    P = add(multiply(multiply(F, P), transposed(F)), Q);

    const float y[2] = { position - x[0], velocity - x[1] };
    const Matrix S = add(P, R);
    // R on the diagonal keeps this determinant away from zero: with no negative variance in P it
    // is about 0.1 * 0.1 or more.
    const float d = 1.0f / (S.m[0][0] * S.m[1][1] - S.m[0][1] * S.m[1][0]);
    const Matrix inverse
        = { { { S.m[1][1] * d, -S.m[0][1] * d }, { -S.m[1][0] * d, S.m[0][0] * d } } };
    const Matrix K = multiply(P, inverse);

    x[0] += K.m[0][0] * y[0] + K.m[0][1] * y[1];
    x[1] += K.m[1][0] * y[0] + K.m[1][1] * y[1];

    const Matrix identityMinusK
        = { { { 1 - K.m[0][0], -K.m[0][1] }, { -K.m[1][0], 1 - K.m[1][1] } } };
    P = multiply(identityMinusK, P);
}
