/* A mosquitto plugin for tests: refuses SUBSCRIBE to the filters named by
 * "plugin_opt_deny_subscribe" (one option, filters separated by spaces) and
 * allows everything else. mosquitto answers a refused filter with SUBACK 0x80. */

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <stdlib.h>
#include <string.h>

static mosquitto_plugin_id_t *plugin_id;
static char *denied;

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions) {
  for (int i = 0; i < supported_version_count; i++)
    if (supported_versions[i] == 5) return 5;
  return -1;
}

static int is_denied(const char *filter) {
  if (!denied) return 0;
  size_t n = strlen(filter);
  for (const char *p = denied; *p;) {
    const char *end = strchr(p, ' ');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, filter, n) == 0) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

static int acl_check(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_acl_check *ed = event_data;
  if (ed->access == MOSQ_ACL_SUBSCRIBE && is_denied(ed->topic)) return MOSQ_ERR_ACL_DENIED;
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **user_data, struct mosquitto_opt *opts,
                          int opt_count) {
  (void)user_data;
  plugin_id = identifier;
  for (int i = 0; i < opt_count; i++)
    if (strcmp(opts[i].key, "deny_subscribe") == 0) denied = strdup(opts[i].value);
  return mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, acl_check, NULL, NULL);
}

int mosquitto_plugin_cleanup(void *user_data, struct mosquitto_opt *opts, int opt_count) {
  (void)user_data;
  (void)opts;
  (void)opt_count;
  free(denied);
  denied = NULL;
  return mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, acl_check, NULL);
}
