// The host-guest message channel: message queues and the command call.
#pragma once

#include "host_command.h"
#include "vmcomm_msg.h"
