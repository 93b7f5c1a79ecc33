-- The accounts tables the access check reads and writes.
create schema if not exists tessaran;

create table tessaran.api_auth_tokens (
  auth_token_id bigserial primary key,
  auth_token uuid not null unique,
  status text not null,
  default_app_state text not null,
  account_id bigint not null
);

create table tessaran.api_applications (
  auth_token_id bigint references tessaran.api_auth_tokens,
  app_name text not null,
  status text not null,
  last_modified_on timestamptz not null,
  primary key (auth_token_id, app_name)
);
