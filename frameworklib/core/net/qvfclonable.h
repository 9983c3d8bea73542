#pragma once

// Base of the objects a server copies for each connection it accepts.
class QVFclonable {
public:
    virtual ~QVFclonable() = default;
    // A new object of the same class, copied from this one; the caller owns it.
    virtual QVFclonable* clone() const = 0;
};
