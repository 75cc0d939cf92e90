/*
 * A point of three floats, compared exactly: a NaN coordinate equals nothing, itself included.
 */
#pragma once
struct ofVec3f {
    float x = 0, y = 0, z = 0;
    ofVec3f() = default;
    ofVec3f(float x_, float y_, float z_ = 0) : x(x_), y(y_), z(z_) {}
    friend bool operator==(const ofVec3f& a, const ofVec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
};
