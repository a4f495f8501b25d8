// Placeholder until the crypto service lands.
#include "crypto_service_api.h"
