// The user-space driver: the device handle over a kernel port, configuration
// replay and marks, and the application loader.
#pragma once

#include "vyr_driver/device.hpp"
#include "vyr_driver/error.hpp"
#include "vyr_driver/host_session.hpp"
#include "vyr_driver/loader.hpp"
#include "vyr_driver/port.hpp"
#include "vyr_driver/registers.hpp"
