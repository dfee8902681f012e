#pragma once

#include "TesselString.h"

// One destination of a watched directory's files: the URL they are posted to and the
// check that decides from a 2xx response whether the submission succeeded.
struct SubmitTarget {
    TesselString url;
    // Searched for in the response; empty when neither on-success nor on-error is given.
    TesselString matchText;
    // True: the response must contain matchText; false: it must not.
    bool mustContain = true;
};
