#pragma once

// Every attribute class of the STUN layer.

#include "platform/stun/attrs/attribute.h"
#include "platform/stun/attrs/error_code.h"
#include "platform/stun/attrs/fingerprint.h"
#include "platform/stun/attrs/int_attribute.h"
#include "platform/stun/attrs/mapped_address.h"
#include "platform/stun/attrs/message_integrity.h"
#include "platform/stun/attrs/nat_behaviour.h"
#include "platform/stun/attrs/software.h"
#include "platform/stun/attrs/unknown.h"
#include "platform/stun/attrs/unknown_attributes.h"
#include "platform/stun/attrs/user_name.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "platform/stun/extension/base_string_attribute.h"
#include "platform/stun/extension/endpoint_list.h"
#include "platform/stun/extension/extension_attribute_type.h"
#include "platform/stun/extension/public_endpoint_list.h"
#include "platform/stun/extension/result_code.h"
#include "platform/stun/extension/server_id.h"
#include "platform/stun/extension/system_id.h"
