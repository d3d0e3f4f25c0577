#ifndef QEVDEVTOUCHAXISFILTER_P_H
#define QEVDEVTOUCHAXISFILTER_P_H

// A Kalman filter on one axis of one touch point: position and velocity in normalized units,
// measured directly (no observation matrix), single precision, no allocation.
class QEvdevTouchAxisFilter
{
public:
    struct Matrix
    {
        float m[2][2];
    };

    // Restarts the filter at the measured state with zero error covariance.
    void initialize(float position, float velocity);

    // One predict step over dt seconds, then one correction with the measurement.
    void update(float position, float velocity, float dt);

    float position() const { return x[0]; }
    float velocity() const { return x[1]; }
    const Matrix &covariance() const { return P; }

private:
    float x[2] = { 0, 0 };
    Matrix F = { { { 1, 0 }, { 0, 1 } } };
    Matrix P = { { { 0, 0 }, { 0, 0 } } };
    Matrix Q = { { { 0, 0 }, { 0, 0.1f } } };
    Matrix R = { { { 0.1f, 0 }, { 0, 0.1f } } };
};

#endif
