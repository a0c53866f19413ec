-- The extension stays: other objects may use it.
DROP INDEX IF EXISTS servers_live_lower_name_trgm_idx;
