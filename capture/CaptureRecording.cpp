#include "CaptureRecording.h"

#include <chrono>

qint64 captureTimeNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
